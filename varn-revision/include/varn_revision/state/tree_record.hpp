#pragma once
// The tree record (288 bytes) below the state record, the two block lists it
// names, and the file metadata blocks.
//
// Tree record:
//   0 u32 magic 0x3C71BF05     20 u32 free-block head       96 legacy name table
//   4 u32 version (1)          24..63 reserved             128 file metadata block list
//   8 u32 flags (bit 0 changed) 64 node block list          160 delta block
//  12 u32 block count (<= 1,000,000)                        192..287 reserved
//  16 u32 delta entry count
//
// A block list is a bare run of 32-byte hashes, entry i naming block i; an
// all-zero entry (or one past the stored end) is a block never stored.
//
// File metadata block (65,568 bytes): u32 flags, 28 header bytes kept as
// read, then 512 entries of 128 bytes (`NodeFileMetadata`), entry s for node
// slot s. An older layout of 65,440 bytes has only 511 entries.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/state/empty_blocks.hpp"
#include "varn_revision/state/le.hpp"

namespace varn_revision::state {

inline constexpr uint32_t kTreeMagic = 0x3C71BF05;
inline constexpr uint32_t kTreeVersion = 1;
inline constexpr uint32_t kMaxBlockCount = 1'000'000;

struct TreeRecord {
    static constexpr size_t kSize = 288;
    std::array<uint8_t, kSize> bytes{};

    // The tree of a state that never stored one: block count 1, free-block
    // head 0 (block 0 heads the list), flags 0, every hash zero.
    static TreeRecord empty_tree() noexcept;

    uint32_t magic() const noexcept { return le::load_u32(&bytes[0]); }
    uint32_t version() const noexcept { return le::load_u32(&bytes[4]); }
    uint32_t flags() const noexcept { return le::load_u32(&bytes[8]); }
    uint32_t block_count() const noexcept { return le::load_u32(&bytes[12]); }
    uint32_t delta_count() const noexcept { return le::load_u32(&bytes[16]); }
    uint32_t free_block_head() const noexcept { return le::load_u32(&bytes[20]); }
    varn_base::Hash node_block_list_hash() const noexcept { return le::load_hash(&bytes[64]); }
    varn_base::Hash legacy_name_table_hash() const noexcept { return le::load_hash(&bytes[96]); }
    varn_base::Hash file_metadata_block_list_hash() const noexcept { return le::load_hash(&bytes[128]); }
    varn_base::Hash delta_block_hash() const noexcept { return le::load_hash(&bytes[160]); }

    bool is_changed() const noexcept { return flags() & 1; }
    // Every setter marks the record changed (flags bit 0); the writer stores
    // a tree only while the bit is set.
    void mark_changed() noexcept { le::store_u32(&bytes[8], flags() | 1); }
    void set_block_count(uint32_t n) noexcept {
        le::store_u32(&bytes[12], n);
        mark_changed();
    }
    void set_free_block_head(uint32_t b) noexcept {
        le::store_u32(&bytes[20], b);
        mark_changed();
    }
    void set_node_block_list_hash(const varn_base::Hash& h) noexcept {
        le::store_hash(&bytes[64], h);
        mark_changed();
    }
    void set_file_metadata_block_list_hash(const varn_base::Hash& h) noexcept {
        le::store_hash(&bytes[128], h);
        mark_changed();
    }
    // Records a delta block unless its hash is already the recorded one (the
    // count is not compared). Returns whether it changed the record.
    bool set_delta_block(const varn_base::Hash& h, uint32_t count) noexcept;

    friend bool operator==(const TreeRecord&, const TreeRecord&) = default;
};
static_assert(sizeof(TreeRecord) == 288);

// Checks a stored tree record, in this order: magic ("Tree corrupt header"),
// version ("Tree invalid format: {}"), block count (`Oversized` "tree block
// count {} exceeds limit {}"). The record is otherwise kept exactly as stored,
// flags included.
std::expected<TreeRecord, EngineError> decode_tree_record(std::span<const uint8_t, TreeRecord::kSize> stored);

// ---- block lists ----

inline constexpr size_t kBlockListEntrySize = 32;

// The number of whole entries of a list.
inline size_t block_list_entries(std::span<const uint8_t> list) noexcept { return list.size() / kBlockListEntrySize; }
// Entry i; the zero hash at or past the end.
varn_base::Hash block_list_entry(std::span<const uint8_t> list, size_t i) noexcept;
// The in-memory form of a stored list for a tree of `block_count` blocks: a
// shorter list is extended with zero entries to exactly `block_count`
// entries; a list of at least that many whole entries stays as read.
std::vector<uint8_t> fit_block_list(std::span<const uint8_t> stored, uint32_t block_count);
// The stored form of a list.
std::vector<uint8_t> encode_block_list(std::span<const varn_base::Hash> hashes);

// ---- file metadata blocks ----

inline constexpr size_t kOlderFileMetadataBlockSize = 65440;
inline constexpr uint32_t kFileMetadataKeptFlags = 0x1000E;  // survive a load and a store
static_assert(FileMetadataBlock::kSize == 65568);
static_assert(FileMetadataBlock::kHeaderSize + 511 * 128 == kOlderFileMetadataBlockSize);

// One node's entry of a file metadata block.
//   0 metadata record hash   48 two revision signatures   120 2 x u16 action
//  32 repository id          112 2 x u32 node id          124 2 x u16 flags
struct NodeFileMetadata {
    static constexpr size_t kSize = 128;
    std::array<uint8_t, kSize> bytes{};

    varn_base::Hash metadata() const noexcept { return le::load_hash(&bytes[0]); }
    std::array<uint8_t, 16> repository() const noexcept { return le::load_bytes<16>(&bytes[32]); }
    varn_base::Hash revision(size_t i) const noexcept { return le::load_hash(&bytes[48 + 32 * (i & 1)]); }
    uint32_t node(size_t i) const noexcept { return le::load_u32(&bytes[112 + 4 * (i & 1)]); }
    uint16_t action(size_t i) const noexcept { return le::load_u16(&bytes[120 + 2 * (i & 1)]); }
    uint16_t flags(size_t i) const noexcept { return le::load_u16(&bytes[124 + 2 * (i & 1)]); }

    void set_metadata(const varn_base::Hash& h) noexcept { le::store_hash(&bytes[0], h); }
    void set_repository(const std::array<uint8_t, 16>& id) noexcept { le::store_bytes(&bytes[32], id); }
    void set_revision(size_t i, const varn_base::Hash& h) noexcept { le::store_hash(&bytes[48 + 32 * (i & 1)], h); }
    void set_node(size_t i, uint32_t id) noexcept { le::store_u32(&bytes[112 + 4 * (i & 1)], id); }
    void set_action(size_t i, uint16_t v) noexcept { le::store_u16(&bytes[120 + 2 * (i & 1)], v); }
    void set_flags(size_t i, uint16_t v) noexcept { le::store_u16(&bytes[124 + 2 * (i & 1)], v); }

    friend bool operator==(const NodeFileMetadata&, const NodeFileMetadata&) = default;
};
static_assert(sizeof(NodeFileMetadata) == 128);

// A block read in the current layout, flags AND 0x1000E.
FileMetadataBlock decode_file_metadata_block(std::span<const uint8_t, FileMetadataBlock::kSize> stored);
// A block read in the older layout, in the current one: header bytes 0 to 7
// and the 511 entries copied, header bytes 8 to 31 and entry 511 zero; flags
// AND 0x1000E.
FileMetadataBlock widen_file_metadata_block(std::span<const uint8_t, kOlderFileMetadataBlockSize> stored);
// The image a store writes: the block with flags AND 0x1000E.
std::vector<uint8_t> encode_file_metadata_block(const FileMetadataBlock& block);

inline uint32_t file_metadata_flags(const FileMetadataBlock& block) noexcept { return le::load_u32(block.bytes().data()); }
// Entry of node slot `slot` (below 512; the index is masked).
NodeFileMetadata file_metadata_entry(const FileMetadataBlock& block, size_t slot) noexcept;
void set_file_metadata_entry(FileMetadataBlock& block, size_t slot, const NodeFileMetadata& entry) noexcept;

}  // namespace varn_revision::state
