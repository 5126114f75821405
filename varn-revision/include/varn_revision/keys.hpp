#pragma once
// Keys of records the revision engine keeps: the mutable-store key of a merge
// in progress, and the entries of a file-lock request.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn_base/hash.hpp"

namespace varn_revision {

// A mutable-store item key: a 32-byte hash and an item kind.
struct MutableItemKey {
    varn_base::Hash hash;
    uint32_t kind = 0;
    friend bool operator==(const MutableItemKey&, const MutableItemKey&) = default;
};

namespace mutable_key {
// The key of a merge's dirty-tracking record: one per mutable store, no scope.
MutableItemKey merge_dirty_tracking();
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
