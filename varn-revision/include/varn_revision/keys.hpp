#pragma once
// Keys of records the revision engine keeps: the mutable-store key of a merge
// in progress, and the entries of a file-lock request.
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
