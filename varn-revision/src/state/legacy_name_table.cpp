#include "varn_revision/state/legacy_name_table.hpp"

#include "varn_base/text.hpp"

namespace varn_revision::nametable {

namespace {
constexpr size_t kSlotSize = state::NameTable::kSlotSize;
}

size_t table_slots(size_t entry_bytes) noexcept {
    size_t whole = entry_bytes / kSlotSize;
    for (size_t p : state::NameTable::kSlotCounts)
        if (whole <= p) return p;
    return state::NameTable::kSlotCounts.back();
}

void fit_entry_buffer(std::vector<uint8_t>& entries) {
    size_t slots = table_slots(entries.size());
    if (entries.size() / kSlotSize != slots || entries.size() % kSlotSize != 0) entries.resize(slots * kSlotSize, 0);
}

std::string_view lookup(const LegacyNameTable& table, uint64_t key) noexcept {
    // A stored key of 0 is an empty slot: searching for it would stop at the
    // first empty slot and read whatever offset that slot holds.
    if (key == 0) return {};
    const uint64_t slots = table.entries.size() / kSlotSize;
    if (slots == 0) return {};
    const uint8_t* e = table.entries.data();
    const uint64_t data_len = table.data.size();
    uint64_t i = key % slots;
    for (uint64_t probes = 0; probes < slots; ++probes) {
        const uint8_t* slot = e + i * kSlotSize;
        uint64_t k = state::le::load_u64(slot);
        if (k == key) {
            uint64_t o = state::le::load_u64(slot + 8);
            if (o > data_len || data_len - o < 4) return {};
            uint64_t n = state::le::load_u32(table.data.data() + o);
            if (n > data_len - o - 4) return {};
            std::string_view name(reinterpret_cast<const char*>(table.data.data() + o + 4), n);
            if (!varn_base::is_valid_utf8(name)) return {};
            return name;
        }
        if (k == 0) return {};
        if (++i == slots) i = 0;
    }
    return {};
}

}  // namespace varn_revision::nametable
