#pragma once
// Keys of records the revision engine keeps: the mutable-store keys of a
// merge in progress and of cached file times, and the entries of a file-lock
// request.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn_base/hash.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision {

// Mutable-store item keys are the storage layer's.
using varn_storage::MutableItemKey;

namespace mutable_key {
// The key of a merge's dirty-tracking record: one per mutable store, no scope.
inline MutableItemKey merge_dirty_tracking() { return varn_storage::mutable_key::merge_dirty_tracking_key(); }

// The key of a working file's cached modification time (item kind 0): the
// instance id enters as its 16 raw bytes (unlike the instance items, which
// use its hex text) and the repository path lower-cased as a whole, so paths
// that differ only in letter case share one record.
varn_base::Hash file_mtime_key(const std::array<uint8_t, 16>& instance, std::string_view path);
}  // namespace mutable_key

// One path of a file-lock request.
struct LockPathEntry {
    std::string path;
    std::array<uint8_t, 16> branch{};
    varn_base::Hash path_hash;  // BLAKE3 of exactly `path`

    static LockPathEntry make(std::string_view path, const std::array<uint8_t, 16>& branch);
    friend bool operator==(const LockPathEntry&, const LockPathEntry&) = default;
};

}  // namespace varn_revision
