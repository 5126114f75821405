#pragma once
// Node records and node blocks: the stored layouts, the decoding of the
// current layout, the conversion of the two older ones, and the slot and
// name operations on one block image. Everything here is pure: the loaders
// that read blocks from the store and hold them under locks build on it.
//
// Current node block (49,280 bytes): a 128-byte header, then 512 `Node`
// records of 96 bytes (slot s at 128 + 96 s).
//   0 u32 flags              16 u32 next free block (0xFFFFFFFF ends)
//   4 u32 used (high water)  20 u32 version (0 and 1 read, 1 written)
//   8 u32 free count         24..31 reserved
//  12 u32 free head          32 name table hash    64..127 reserved
//
// A block's names live beside it in its `NameTable`: the bare concatenation
// of the UTF-8 names, each node addressing [name_offset, +name_length).
//
// Older layouts, told apart only by their size: 45,184 bytes (512 records of
// 88 bytes with a differently coded flags word) and 65,440 bytes (511 records
// of 128 bytes holding short names inline and the others as keys into the
// state-wide legacy name table).
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/loop_check.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/state/empty_blocks.hpp"
#include "varn_revision/state/le.hpp"

namespace varn_revision::node {

namespace le = state::le;

inline constexpr uint32_t INVALID = 0xFFFFFFFF;  // no node
inline constexpr size_t kSlots = 512;
inline constexpr uint32_t MAX_NODE_NAME_LEN = 1000;
inline constexpr uint32_t NODE_NAME_MAX_SIZE = 0x400000;  // bytes of names per block

// Node id = block << 9 | slot. Id 0 is the root (block 0, slot 0).
constexpr uint64_t block_of(uint32_t id) noexcept { return id >> 9; }
constexpr uint32_t slot_of(uint32_t id) noexcept { return id & 511; }
constexpr uint32_t make_id(uint64_t block, uint32_t slot) noexcept {
    return static_cast<uint32_t>(block << 9) | (slot & 511);
}
// A `child` or `sibling` link that ends a chain.
constexpr bool ends_chain(uint32_t id) noexcept { return id == 0 || id == INVALID; }

// One node record (96 bytes):
//   0 u16 flags   8 u32 child     20 u32 name_offset   32 u64 name_hash
//   2 u16 mode   12 u32 parent    24 u32 name_length   40 u64 size
//   4 u32 _unused 16 u32 sibling  28 u32 reserved      48 address (hash, context)
struct Node {
    static constexpr size_t kSize = 96;
    uint16_t flags = 0;
    uint16_t mode = 0;
    uint32_t _unused = 0;
    uint32_t child = 0;
    uint32_t parent = 0;
    uint32_t sibling = 0;
    uint32_t name_offset = 0;
    uint32_t name_length = 0;
    uint32_t reserved = 0;
    uint64_t name_hash = 0;
    uint64_t size = 0;
    varn_base::Address address;

    static Node decode(const uint8_t* p) noexcept;
    void encode(uint8_t* p) const noexcept;
    // "Node { flags: 1, mode: 0, _unused: 0, child: ..., address: <text> }"
    std::string debug_string() const;
    friend bool operator==(const Node&, const Node&) = default;
};
static_assert(sizeof(Node) == 96);

// Block header flags.
struct BlockFlags {
    static constexpr uint32_t Modified = 0x1;        // changed in memory since loaded
    static constexpr uint32_t RegainedFree = 0x2;    // a full block got a free slot
    static constexpr uint32_t NamesAppended = 0x4;
    static constexpr uint32_t SlotReleased = 0x8;
    static constexpr uint32_t FromInlineNames = 0x10000;  // converted from the 65,440-byte layout
    static constexpr uint32_t KeptOnLoad = 0x10006;
    static constexpr uint32_t KeptOnStore = 0x0C;  // what the store task keeps (bits 2 and 3)
};

// The image of one current-layout block.
struct NodeBlockData {
    static constexpr size_t kSize = 49280;
    static constexpr size_t kHeaderSize = 128;
    std::array<uint8_t, kSize> bytes{};

    // A block never stored: all zero but `next_free_block` 0xFFFFFFFF and
    // version 1; block 0 also gets used = 1, reserving the root's slot.
    static std::unique_ptr<NodeBlockData> new_empty(uint64_t block_number);

    uint32_t flags() const noexcept { return le::load_u32(&bytes[0]); }
    uint32_t used() const noexcept { return le::load_u32(&bytes[4]); }
    uint32_t free_count() const noexcept { return le::load_u32(&bytes[8]); }
    uint32_t free_head() const noexcept { return le::load_u32(&bytes[12]); }
    uint32_t next_free_block() const noexcept { return le::load_u32(&bytes[16]); }
    uint32_t version() const noexcept { return le::load_u32(&bytes[20]); }
    varn_base::Hash name_table_hash() const noexcept { return le::load_hash(&bytes[32]); }

    void set_flags(uint32_t v) noexcept { le::store_u32(&bytes[0], v); }
    void set_used(uint32_t v) noexcept { le::store_u32(&bytes[4], v); }
    void set_free_count(uint32_t v) noexcept { le::store_u32(&bytes[8], v); }
    void set_free_head(uint32_t v) noexcept { le::store_u32(&bytes[12], v); }
    void set_next_free_block(uint32_t v) noexcept { le::store_u32(&bytes[16], v); }
    void set_version(uint32_t v) noexcept { le::store_u32(&bytes[20], v); }
    void set_name_table_hash(const varn_base::Hash& h) noexcept { le::store_hash(&bytes[32], h); }

    // A block is full when nothing is free and all 512 slots were handed out.
    bool is_full() const noexcept { return free_count() == 0 && used() >= kSlots; }

    // Record of slot `slot` (masked to 0..511).
    Node node(size_t slot) const noexcept { return Node::decode(record(slot)); }
    void set_node(size_t slot, const Node& n) noexcept { n.encode(record(slot)); }
    uint16_t node_flags(size_t slot) const noexcept { return le::load_u16(record(slot)); }

    friend bool operator==(const NodeBlockData&, const NodeBlockData&) = default;

private:
    const uint8_t* record(size_t slot) const noexcept { return &bytes[kHeaderSize + (slot & 511) * Node::kSize]; }
    uint8_t* record(size_t slot) noexcept { return &bytes[kHeaderSize + (slot & 511) * Node::kSize]; }
};
static_assert(sizeof(NodeBlockData) == 49280);
static_assert(NodeBlockData::kHeaderSize + kSlots * Node::kSize == NodeBlockData::kSize);

// The two older layouts, as fixed images.
struct V2NodeRecord {  // 0 u32 old flags, 4 child, 8 parent/sibling/name_offset/name_length, 24 name_hash/size, 40 address
    static constexpr size_t kSize = 88;
    std::array<uint8_t, kSize> bytes{};
};
static_assert(sizeof(V2NodeRecord) == 88);
struct V2NodeBlockData {
    static constexpr size_t kSize = 45184;
    std::array<uint8_t, kSize> bytes{};
};
static_assert(sizeof(V2NodeBlockData) == 45184);
static_assert(128 + kSlots * V2NodeRecord::kSize == V2NodeBlockData::kSize);

// 0 u16 flags, 2 u16 mode, 8 child/parent/sibling, 20 inline name (43 bytes;
// with flags 0x4 its first 8 bytes are a legacy key), 63 u8 inline length,
// 64 u64 second legacy key, 72 u64 size, 80 address.
struct InlineNameRecord {
    static constexpr size_t kSize = 128;
    static constexpr size_t kMaxInlineName = 43;
    std::array<uint8_t, kSize> bytes{};
};
static_assert(sizeof(InlineNameRecord) == 128);
struct InlineNameBlockData {
    static constexpr size_t kSize = 65440;
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kRecords = 511;
    std::array<uint8_t, kSize> bytes{};
};
static_assert(sizeof(InlineNameBlockData) == 65440);
static_assert(InlineNameBlockData::kHeaderSize + InlineNameBlockData::kRecords * InlineNameRecord::kSize ==
              InlineNameBlockData::kSize);

// The flag of a record whose name lives in the legacy name table.
inline constexpr uint16_t kExternalNameFlag = 0x0004;
inline constexpr uint16_t kDiscardedFlag = 0x8000;

// ---- the per-block name table ----

// A block's names: a growable byte buffer (the stored content is exactly its
// bytes). Not the state-wide legacy table (`state::NameTable`).
struct NameTable {
    std::vector<uint8_t> bytes;

    // Validates `name` (`check_node_name`) and stores it. A rename passes the
    // node's current offset and length: a name no longer than the old one is
    // written over it in place, unless the old one ends exactly at the end of
    // the buffer; otherwise it is appended (refused past 4 MiB) and header
    // bit 0x4 of `block` is set. Returns (offset, length). A failure changes
    // nothing.
    std::expected<std::pair<uint32_t, uint32_t>, NodeNameError> push_name(NodeBlockData& block, std::string_view name,
                                                                           uint32_t old_offset, uint32_t old_length);
};

// The rules a node name must meet: not "..", no NUL first byte, no '/' or
// '\' (InvalidArguments "invalid node name: {}"), at most 1000 bytes
// (Oversized). The empty name and "." pass.
std::expected<void, NodeNameError> check_node_name(std::string_view name);

// The name of `slot` (masked) in `names`: within the buffer, valid UTF-8
// (else Internal under "Node name"), and not breaking the character rules.
std::expected<std::string_view, NodeNameError> node_name(const NodeBlockData& block, const NameTable& names,
                                                         size_t slot);

// Rewrites the name buffer keeping only the names of live slots, when names
// were appended and no slot was released since (flags & 0xC == 0x4). Clears
// bit 0x4 and sets bit 0x1. Records whose range lies outside the buffer are
// left as they are.
void compact_names(NodeBlockData& block, NameTable& names);

// ---- decoding and conversion ----

// A 49,280-byte stored block: refused when its version is 2 or more ("New
// revision state node block format encountered, please update your wyv
// client: version {}"); flags AND 0x10006.
std::expected<std::unique_ptr<NodeBlockData>, EngineError> decode_node_block(
    std::span<const uint8_t, NodeBlockData::kSize> stored);

// The 45,184-byte layout, field by field (flags recoded, mode bit 0 from old
// flag 0x10, a file's child cleared), version 1. The header flags are not
// masked here.
std::unique_ptr<NodeBlockData> convert_v2(std::span<const uint8_t, V2NodeBlockData::kSize> stored);
// `convert_v2` followed by the load mask 0x10006: what the loader keeps.
std::unique_ptr<NodeBlockData> decode_v2_node_block(std::span<const uint8_t, V2NodeBlockData::kSize> stored);

// The image a store writes: the block with its name table's hash (zero for
// an empty table) and only flag bits 2 and 3 kept.
std::vector<uint8_t> encode_node_block(const NodeBlockData& block, const varn_base::Hash& name_table_hash);

// Whether converting this 65,440-byte block needs the legacy name table (a
// record with flag 0x4), so that a loader reads the table only when needed.
bool inline_block_needs_legacy_names(std::span<const uint8_t, InlineNameBlockData::kSize> stored) noexcept;

struct ConvertedBlock {
    std::unique_ptr<NodeBlockData> data;
    NameTable names;
};
// The 65,440-byte layout: records 0 to 510 become slots 0 to 510 with their
// names appended in slot order to a new name table (slot 511 stays zero);
// flags | 0x10000, then AND 0x10006. `legacy` resolves the names of records
// with flag 0x4 (the first key, then the second; empty when both miss).
// Fails the whole block on an inline length above 43, an inline name that
// is not UTF-8 ("Invalid UTF-8 string"), or a name beyond the name limits.
std::expected<ConvertedBlock, EngineError> convert_inline_names(
    std::span<const uint8_t, InlineNameBlockData::kSize> stored, const state::NameTable& legacy);

// ---- slots ----

// Hands out a slot of block `block_number`: the head of the free list when
// it is sound, else the next never-used slot. The record is zeroed. Returns
// the node id, or INVALID (nothing changed) when the block has no slot.
uint32_t grab_node_unused(NodeBlockData& block, uint64_t block_number) noexcept;
// Puts `slot` (masked) on the block's free list; resets an emptied block so
// that slots are handed out from the bottom again.
void release_slot(NodeBlockData& block, uint64_t block_number, size_t slot) noexcept;
// The free list from its head, at most 512 links; stops at the first link
// that is not a released slot.
std::vector<uint32_t> free_list_slots(const NodeBlockData& block);

// ---- walks along sibling chains ----

// The state of the cycle check of one walk along a directory's children.
struct ChildWalkCheck : varn_base::LoopCheck<uint32_t> {
    uint32_t directory = 0;
    explicit ChildWalkCheck(uint32_t dir) noexcept : directory(dir) {}
};
// Applied to every child reached: its parent must be the walked directory,
// and the chain must not loop (Brent's check). Fails with
// InvalidNodeHierarchy.
std::expected<void, EngineError> check_parent(const Node& child, uint32_t child_id, uint32_t expected_parent,
                                              ChildWalkCheck& check);

}  // namespace varn_revision::node
