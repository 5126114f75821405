#pragma once
// Keys of the records an engine repository keeps in its mutable store: the
// BLAKE3 hash of "wyv", the item name and the item's scope, fed one after
// another with nothing between them, plus an item kind carried beside the
// hash. The keys live in stores that outlive the program: bit-exact.
//
// Branch names and working-file paths enter lower-cased with the full
// Unicode mapping; that mapping lives above this layer, so callers pass the
// lower-cased text (LowerCased) themselves.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"

namespace varn_storage {

// A 16-byte id (instance, repository, branch).
using Id16 = std::array<uint8_t, 16>;

// A text the caller has already lower-cased with the full Unicode mapping.
struct LowerCased {
    explicit LowerCased(std::string_view t) noexcept : text(t) {}
    std::string_view text;
};

struct MutableItemKey {
    varn_base::Hash hash;
    uint32_t kind = 0;
    friend bool operator==(const MutableItemKey&, const MutableItemKey&) = default;
};

inline constexpr std::string_view kKeyPrefix = "wyv";

namespace mutable_key {

// item name; the id as 32 hex digits. Kind 0.
MutableItemKey instance_key(std::string_view item, const Id16& instance);
// "instance-metadata"; the id as hex. Kind 6.
MutableItemKey instance_metadata_key(const Id16& instance);
// item name; the lower-cased branch name. Kind 2 for "id", 3 for
// "branch-head", 1 for "branch-metadata", else 0.
MutableItemKey branch_key(std::string_view item, LowerCased branch);
// item name; both ids as hex. Kinds as branch_key.
MutableItemKey pair_key(std::string_view item, const Id16& first, const Id16& second);
// "merge-dirty-tracking". Kind 0.
MutableItemKey merge_dirty_tracking_key();
// "file-mtime"; the 16 raw bytes of the instance id; the lower-cased
// repository path of the file. A hash alone.
varn_base::Hash file_mtime_key(const Id16& instance, LowerCased path);

}  // namespace mutable_key

// The 16-byte id named by a byte string: the first 16 bytes of its plain
// BLAKE3 digest.
Id16 derive_id16(std::span<const uint8_t> bytes);
Id16 derive_id16(std::string_view text);

// Whether a text may name a branch: 1 to 1,000 bytes, and not 32 hex digits
// (either case) of a non-zero id, which would read as a branch id. 32 zeros
// are a name. Callers refuse an invalid one with "Invalid name".
bool is_valid_branch_name(std::string_view name);

// One branch point of a stored branch stack: the revision signature and the
// branch id, as stored.
struct BranchPoint {
    std::array<uint8_t, 32> signature{};
    Id16 branch{};
    friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};
inline constexpr size_t kBranchPointSize = 48;
// The branch points stored back to back in a "stack" entry; bytes past the
// last whole point are ignored. The first is the branch's parent.
std::vector<BranchPoint> decode_branch_stack(std::span<const uint8_t> bytes);

// Repository items: item name; the repository id as hex. Kind 5 for "id", 4
// for "repository-metadata", else 0.
MutableItemKey metadata_key_hash(std::string_view item, const Id16& repository);

}  // namespace varn_storage
