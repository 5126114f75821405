#include "varn_revision/state/state_header.hpp"

#include <fmt/format.h>

namespace varn_revision::state {

bool StateHeader::set_revision_number(uint64_t n) noexcept {
    if (revision_number() == n) return false;
    le::store_u64(&bytes[24], n);
    mark_modified();
    return true;
}

void StateHeader::set_parent(const varn_base::Hash& h) noexcept {
    le::store_hash(&bytes[32], h);
    mark_modified();
}

void StateHeader::set_other_parent(const varn_base::Hash& h) noexcept {
    le::store_hash(&bytes[64], h);
    if (h.is_zero())
        set_flags_word((flags() & 0x1A) | StateFlags::MODIFIED);
    else
        set_flags_word(flags() | StateFlags::MERGE | StateFlags::MODIFIED);
}

void StateHeader::set_metadata_address(const varn_base::Hash& h) noexcept {
    le::store_hash(&bytes[128], h);
    mark_modified();
}

void StateHeader::set_link_merge_state_address(const varn_base::Hash& h) noexcept {
    le::store_hash(&bytes[192], h);
    mark_modified();
}

bool StateHeader::clear_link_merge_state() noexcept {
    if (link_merge_state_address().is_zero()) return false;
    le::store_hash(&bytes[192], varn_base::Hash{});
    mark_modified();
    return true;
}

std::expected<DecodedStateHeader, EngineError> decode_state_header(std::span<const uint8_t, StateHeader::kSize> stored) {
    DecodedStateHeader out;
    std::copy(stored.begin(), stored.end(), out.header.bytes.begin());
    StateHeader& h = out.header;
    if (h.magic() != kStateMagic) return std::unexpected(EngineError::internal("Corrupt header"));
    uint32_t version = h.version();
    if (version >= 3 && version <= 4094)
        return std::unexpected(EngineError::from_error(fmt::format("Upgrade format: {}", version)));
    if (version == 0 || version >= 4095)
        return std::unexpected(EngineError::from_error(fmt::format("Invalid format: {}", version)));
    h.set_flags_word(h.flags() & StateFlags::Stored);
    out.update_name_hashes = version == 1;
    return out;
}

StateHeader encode_state_header(const StateHeader& header) noexcept {
    StateHeader out = header;
    le::store_u32(&out.bytes[0], kStateMagic);
    le::store_u32(&out.bytes[4], kStateVersion);
    out.set_flags_word(header.flags() & StateFlags::Stored);
    return out;
}

}  // namespace varn_revision::state
