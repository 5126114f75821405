#pragma once
// A branch's metadata record: a `MetadataBlob` with "id" (16 raw bytes),
// "name", "category", "creator" (text), "created" (u64 milliseconds),
// "protect" (flag) and, for a branch with a parent, "stack" (48-byte branch
// points back to back, nearest parent first), "parent" and "branch-point"
// (the first point's branch and revision). The record is immutable content;
// its hash is the branch's "branch-metadata" record.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision::branch {

using BranchPoint = varn_storage::BranchPoint;

// Every field the tolerant walk fills; absent keys keep these defaults.
struct BranchFields {
    std::string name;
    std::string category;
    std::array<uint8_t, 16> parent{};
    varn_base::Hash branch_point;
    std::string creator;
    uint64_t created = 0;
    std::vector<BranchPoint> stack;
};

struct BranchMetadata {
    // Adds the entries of a new branch to `blob` (empty on entry), in
    // record order; "stack", "parent" and "branch-point" only for a
    // non-empty stack.
    static void populate(MetadataBlob& blob, const std::array<uint8_t, 16>& id, std::string_view name,
                         std::string_view category, std::string_view creator, uint64_t created,
                         std::span<const BranchPoint> stack);
    // Writes "category", "creator" and "created" only where the record has
    // no usable value (absent, not UTF-8, "created" not 8 bytes); true when
    // it wrote anything. A usable value is never replaced.
    static bool patch(MetadataBlob& blob, std::string_view category, std::string_view creator, uint64_t created);

    // The text entries; a missing key or bytes that are not UTF-8 fail with
    // "reading branch {name,category,creator} from metadata". Type codes are
    // not looked at.
    static std::expected<std::string_view, MetadataError> name(std::span<const uint8_t> record);
    static std::expected<std::string_view, MetadataError> category(std::span<const uint8_t> record);
    static std::expected<std::string_view, MetadataError> creator(std::span<const uint8_t> record);
    // "created", 0 when absent or not 8 bytes.
    static uint64_t created(std::span<const uint8_t> record);
    // "stack" cut into whole points; without it, one point from a non-zero
    // 16-byte "parent" and a 32-byte "branch-point" (zero otherwise); else
    // empty. Never fails.
    static std::vector<BranchPoint> stack(std::span<const uint8_t> record);

    // The tolerant walk over the entries: a record under 21 bytes holds
    // nothing, an entry running past the end ends the walk, a key met twice
    // takes its later value, text is decoded lossily, "created" of another
    // length is 0, short "parent"/"branch-point" values are zero.
    static void read_all(std::span<const uint8_t> record, BranchFields& out);
};

}  // namespace varn_revision::branch
