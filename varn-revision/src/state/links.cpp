#include "varn_revision/state/links.hpp"

namespace varn_revision::state {

LinkEntry LinkEntry::decode(const uint8_t* p) noexcept {
    LinkEntry e;
    e.link_id = le::load_bytes<16>(p);
    e.branch = le::load_bytes<16>(p + 16);
    e.revision = le::load_hash(p + 32);
    e.link_node = le::load_u32(p + 64);
    e.link_option = le::load_u32(p + 68);
    e.link_state = le::load_u32(p + 72);
    return e;
}

void LinkEntry::encode(uint8_t* p) const noexcept {
    le::store_bytes(p, link_id);
    le::store_bytes(p + 16, branch);
    le::store_hash(p + 32, revision);
    le::store_u32(p + 64, link_node);
    le::store_u32(p + 68, link_option);
    le::store_u32(p + 72, link_state);
}

std::vector<LinkEntry> decode_link_list(std::span<const uint8_t> stored) {
    std::vector<LinkEntry> out(stored.size() / LinkEntry::kSize);
    for (size_t i = 0; i < out.size(); ++i) out[i] = LinkEntry::decode(stored.data() + i * LinkEntry::kSize);
    return out;
}

std::vector<uint8_t> encode_link_list(std::span<const LinkEntry> entries) {
    std::vector<uint8_t> out(entries.size() * LinkEntry::kSize);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].encode(out.data() + i * LinkEntry::kSize);
    return out;
}

std::optional<LinkEntry> find_link_entry(std::span<const LinkEntry> entries, const Id16& link_id, uint32_t link_node) {
    for (const auto& e : entries)
        if (e.link_id == link_id && e.link_node == link_node) return e;
    return std::nullopt;
}

std::vector<LinkMergeEntry> decode_link_merge_state(std::span<const uint8_t> stored) {
    if (stored.size() < 8) return {};
    const uint64_t count = le::load_u32(stored.data());
    // The count is stored data: never reserve more than the bytes can hold.
    const size_t present = (stored.size() - 8) / LinkMergeEntry::kSize;
    std::vector<LinkMergeEntry> out(std::min<uint64_t>(count, present));
    for (size_t i = 0; i < out.size(); ++i)
        std::copy_n(stored.data() + 8 + i * LinkMergeEntry::kSize, LinkMergeEntry::kSize, out[i].bytes.begin());
    return out;
}

std::vector<uint8_t> encode_link_merge_state(std::span<const LinkMergeEntry> entries) {
    std::vector<uint8_t> out(8 + entries.size() * LinkMergeEntry::kSize);
    le::store_u32(out.data(), static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].bytes.begin(), entries[i].bytes.end(), out.begin() + 8 + i * LinkMergeEntry::kSize);
    return out;
}

DeltaEntry DeltaEntry::for_node(uint32_t node_id, uint16_t f) noexcept {
    auto has = [f](uint16_t mask) { return (f & mask) == mask; };
    DeltaEntry e;
    e.node_id = node_id;
    if (has(0x0090))
        e.action = 2;
    else if (has(0x0050))
        e.action = 1;
    else if (has(0x0110))
        e.action = 3;
    else if (has(0x0210))
        e.action = 4;
    if (has(0x0030)) e.extra |= 1;
    if (has(0x0410)) e.extra |= 2;
    return e;
}

DeltaEntry DeltaEntry::decode(const uint8_t* p) noexcept {
    return DeltaEntry{le::load_u32(p), le::load_u32(p + 4), le::load_u16(p + 8), le::load_u16(p + 10)};
}

void DeltaEntry::encode(uint8_t* p) const noexcept {
    le::store_u32(p, node_id);
    le::store_u32(p + 4, reserved);
    le::store_u16(p + 8, action);
    le::store_u16(p + 10, extra);
}

std::vector<DeltaEntry> decode_delta_block(std::span<const uint8_t> stored) {
    std::vector<DeltaEntry> out(stored.size() / DeltaEntry::kSize);
    for (size_t i = 0; i < out.size(); ++i) out[i] = DeltaEntry::decode(stored.data() + i * DeltaEntry::kSize);
    return out;
}

std::vector<uint8_t> encode_delta_block(std::span<const DeltaEntry> entries) {
    std::vector<uint8_t> out(entries.size() * DeltaEntry::kSize);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].encode(out.data() + i * DeltaEntry::kSize);
    return out;
}

varn::VarnRevisionInfoDeltaEventData delta_event_from_entry(std::string_view path, const DeltaEntry& entry,
                                                            bool is_file, uint64_t size) {
    varn::VarnRevisionInfoDeltaEventData out;
    out.path = std::string(path);
    out.size = size;
    out.action = entry.action >= 1 && entry.action <= 4 ? static_cast<varn::VarnFileAction>(entry.action)
                                                        : varn::VarnFileAction::Keep;
    out.flagModify = entry.extra & 1;
    out.flagMerged = (entry.extra >> 1) & 1;
    out.flagFile = is_file ? 1 : 0;
    return out;
}

}  // namespace varn_revision::state
