#include "varn_revision/state/tree_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace varn_revision::state {

TreeRecord TreeRecord::empty_tree() noexcept {
    TreeRecord t;
    le::store_u32(&t.bytes[0], kTreeMagic);
    le::store_u32(&t.bytes[4], kTreeVersion);
    le::store_u32(&t.bytes[12], 1);
    return t;
}

bool TreeRecord::set_delta_block(const varn_base::Hash& h, uint32_t count) noexcept {
    if (delta_block_hash() == h) return false;
    le::store_hash(&bytes[160], h);
    le::store_u32(&bytes[16], count);
    mark_changed();
    return true;
}

std::expected<TreeRecord, EngineError> decode_tree_record(std::span<const uint8_t, TreeRecord::kSize> stored) {
    TreeRecord t;
    std::copy(stored.begin(), stored.end(), t.bytes.begin());
    if (t.magic() != kTreeMagic) return std::unexpected(EngineError::internal("Tree corrupt header"));
    if (t.version() != kTreeVersion)
        return std::unexpected(EngineError::from_error(fmt::format("Tree invalid format: {}", t.version())));
    if (t.block_count() > kMaxBlockCount)
        return varn_error_set::fail(varn_error_set::kind::Oversized{
            fmt::format("tree block count {} exceeds limit {}", t.block_count(), kMaxBlockCount)});
    return t;
}

varn_base::Hash block_list_entry(std::span<const uint8_t> list, size_t i) noexcept {
    if (i >= block_list_entries(list)) return {};
    return le::load_hash(list.data() + i * kBlockListEntrySize);
}

std::vector<uint8_t> fit_block_list(std::span<const uint8_t> stored, uint32_t block_count) {
    if (block_list_entries(stored) >= block_count) return {stored.begin(), stored.end()};
    // Only whole entries are kept: a trailing partial entry counts as zero.
    size_t whole = block_list_entries(stored) * kBlockListEntrySize;
    return varn_base::TypedBytes::with_records(stored.first(whole), block_count);
}

std::vector<uint8_t> encode_block_list(std::span<const varn_base::Hash> hashes) {
    std::vector<uint8_t> out(hashes.size() * kBlockListEntrySize);
    for (size_t i = 0; i < hashes.size(); ++i) le::store_hash(out.data() + i * kBlockListEntrySize, hashes[i]);
    return out;
}

namespace {
void mask_flags(FileMetadataBlock& b) noexcept {
    uint8_t* p = b.bytes().data();
    le::store_u32(p, le::load_u32(p) & kFileMetadataKeptFlags);
}
}  // namespace

FileMetadataBlock decode_file_metadata_block(std::span<const uint8_t, FileMetadataBlock::kSize> stored) {
    FileMetadataBlock b = FileMetadataBlock::empty();
    std::memcpy(b.bytes().data(), stored.data(), stored.size());
    mask_flags(b);
    return b;
}

FileMetadataBlock widen_file_metadata_block(std::span<const uint8_t, kOlderFileMetadataBlockSize> stored) {
    FileMetadataBlock b = FileMetadataBlock::empty();
    uint8_t* p = b.bytes().data();
    std::memcpy(p, stored.data(), 8);
    std::memcpy(p + FileMetadataBlock::kHeaderSize, stored.data() + FileMetadataBlock::kHeaderSize,
                kOlderFileMetadataBlockSize - FileMetadataBlock::kHeaderSize);
    mask_flags(b);
    return b;
}

std::vector<uint8_t> encode_file_metadata_block(const FileMetadataBlock& block) {
    auto src = block.bytes();
    std::vector<uint8_t> out(src.begin(), src.end());
    le::store_u32(out.data(), le::load_u32(out.data()) & kFileMetadataKeptFlags);
    return out;
}

NodeFileMetadata file_metadata_entry(const FileMetadataBlock& block, size_t slot) noexcept {
    NodeFileMetadata e;
    const uint8_t* p = block.bytes().data() + FileMetadataBlock::kHeaderSize + (slot & 511) * NodeFileMetadata::kSize;
    std::memcpy(e.bytes.data(), p, NodeFileMetadata::kSize);
    return e;
}

void set_file_metadata_entry(FileMetadataBlock& block, size_t slot, const NodeFileMetadata& entry) noexcept {
    uint8_t* p = block.bytes().data() + FileMetadataBlock::kHeaderSize + (slot & 511) * NodeFileMetadata::kSize;
    std::memcpy(p, entry.bytes.data(), NodeFileMetadata::kSize);
}

}  // namespace varn_revision::state
