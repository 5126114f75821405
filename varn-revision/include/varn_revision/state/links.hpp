#pragma once
// The small stored lists of a revision state: the link list (76-byte
// entries, named by the state record), the link merge state record (84-byte
// entries behind an 8-byte count header) and the delta block of a commit
// (12-byte entries, named by the tree record). All little-endian; the lists
// have no header, and a reader takes the whole entries present, ignoring a
// trailing partial one.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn/events.hpp"
#include "varn_base/hash.hpp"
#include "varn_revision/state/le.hpp"

namespace varn_revision::state {

using Id16 = std::array<uint8_t, 16>;

// One linked repository mounted at a node of this state.
//   0 link id (16)   32 pinned revision signature (32)   68 u32 link option
//  16 branch id (16) 64 u32 link node                    72 u32 link state
struct LinkEntry {
    static constexpr size_t kSize = 76;
    Id16 link_id{};
    Id16 branch{};
    varn_base::Hash revision;
    uint32_t link_node = 0;
    uint32_t link_option = 0;  // bit 0: DisableAutoFollow
    uint32_t link_state = 0;

    static LinkEntry decode(const uint8_t* p) noexcept;
    void encode(uint8_t* p) const noexcept;
    friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};
static_assert(sizeof(LinkEntry) == 76);

std::vector<LinkEntry> decode_link_list(std::span<const uint8_t> stored);
std::vector<uint8_t> encode_link_list(std::span<const LinkEntry> entries);
// The first entry of (link id, link node), the pair that identifies a link.
std::optional<LinkEntry> find_link_entry(std::span<const LinkEntry> entries, const Id16& link_id, uint32_t link_node);

// One link already merged by an interrupted merge across linked repositories.
//   0 u32 link   4 u64 data   12 u64 data   20 two 32-byte values
// Kept as its 84-byte image: the merge owns the meaning of the 80 data bytes.
struct LinkMergeEntry {
    static constexpr size_t kSize = 84;
    std::array<uint8_t, kSize> bytes{};
    uint32_t link() const noexcept { return le::load_u32(&bytes[0]); }
    void set_link(uint32_t v) noexcept { le::store_u32(&bytes[0], v); }
    friend bool operator==(const LinkMergeEntry&, const LinkMergeEntry&) = default;
};
static_assert(sizeof(LinkMergeEntry) == 84);

// Record: u32 count, u32 0, then the entries. Shorter than 8 bytes, or a
// count of 0, is an empty list; a count beyond the entries present yields
// those present.
std::vector<LinkMergeEntry> decode_link_merge_state(std::span<const uint8_t> stored);
std::vector<uint8_t> encode_link_merge_state(std::span<const LinkMergeEntry> entries);

// One node a commit changed.
//   0 u32 node id   4 u32 reserved (0)   8 u16 action   10 u16 extra
struct DeltaEntry {
    static constexpr size_t kSize = 12;
    uint32_t node_id = 0;
    uint32_t reserved = 0;
    uint16_t action = 0;  // 0 none, 1 add, 2 delete, 3 move, 4 copy
    uint16_t extra = 0;   // bit 0 modified, bit 1 merge result

    // The entry a commit records for a node with flags `node_flags`: the
    // first matching of staged+deleted (2), +added (1), +moved (3), +copied
    // (4), else 0; extra bit 0 for staged+modified, bit 1 for staged+merge.
    static DeltaEntry for_node(uint32_t node_id, uint16_t node_flags) noexcept;
    static DeltaEntry decode(const uint8_t* p) noexcept;
    void encode(uint8_t* p) const noexcept;
    friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};
static_assert(sizeof(DeltaEntry) == 12);

std::vector<DeltaEntry> decode_delta_block(std::span<const uint8_t> stored);

// The revision information report of one delta entry: actions 1 to 4 as
// they are, any other as keep; extra bit 0 is the modify flag, bit 1 the
// merge flag. The caller passes 0 as the size of a removal.
varn::VarnRevisionInfoDeltaEventData delta_event_from_entry(std::string_view path, const DeltaEntry& entry,
                                                            bool is_file, uint64_t size);
std::vector<uint8_t> encode_delta_block(std::span<const DeltaEntry> entries);

}  // namespace varn_revision::state
