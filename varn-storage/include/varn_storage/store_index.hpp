#pragma once
// The in-memory index of one group of the local immutable store: a table of
// 96-byte entries and the positions of those entries sorted by address, so
// that entries sharing a hash (one payload, several contexts) lie together.
#include <array>
#include <cstdint>
#include <cstring>

#include "varn_base/grow_vec.hpp"
#include "varn_base/hash.hpp"

namespace varn_storage {

// One entry: address (hash 0..31, context 32..47), partition (48..63) and
// data (64..95), whose first word is the flags.
struct ImmutableStoreEntry {
    std::array<uint8_t, 96> bytes{};

    static constexpr uint32_t kObliterated = 256;

    varn_base::Hash hash() const { return varn_base::Hash::from_slice(std::span<const uint8_t>(bytes.data(), 32)); }
    bool hash_equals(const varn_base::Hash& h) const noexcept {
        return std::memcmp(bytes.data(), h.bytes.data(), 32) == 0;
    }
    uint32_t flags() const noexcept {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 64, 4);  // stored little-endian, as is this machine
        return v;
    }
    bool is_obliterated() const noexcept { return flags() == kObliterated; }
    // Marks the entry obliterated: the flags word becomes 256 and the rest of
    // the data is zeroed.
    void mark_obliterated() noexcept {
        uint32_t v = kObliterated;
        std::memcpy(bytes.data() + 64, &v, 4);
        std::memset(bytes.data() + 68, 0, 28);
    }
};
static_assert(sizeof(ImmutableStoreEntry) == 96);

using EntryTable = varn_base::GrowVec<ImmutableStoreEntry, 32>;
using SortedIndex = varn_base::GrowVec<uint32_t, 256>;

// Index positions still to visit: [lower, upper).
struct IndexRange {
    uint32_t lower = 0;
    uint32_t upper = 0;
};

enum class NeighbourScan : uint8_t {
    LiveSharer,  // a live entry with the same hash lies in the range
    Boundary,    // an entry with another hash was reached first
    Exhausted,   // the range ran out
};

// Walks the range from its top down, consuming it, looking for a live entry
// that shares `hash`. On reaching an entry with another hash it sets
// `boundary_seen`. Positions below that entry are never read.
NeighbourScan scan_below(IndexRange& range, const SortedIndex& index, const EntryTable& entries,
                         const varn_base::Hash& hash, bool& boundary_seen);

}  // namespace varn_storage
