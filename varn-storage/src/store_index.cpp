#include "varn_storage/store_index.hpp"

namespace varn_storage {

NeighbourScan scan_below(IndexRange& range, const SortedIndex& index, const EntryTable& entries,
                         const varn_base::Hash& hash, bool& boundary_seen) {
    while (range.lower < range.upper) {
        --range.upper;
        const ImmutableStoreEntry& entry = entries.get(index.get(range.upper));
        if (!entry.hash_equals(hash)) {
            boundary_seen = true;
            return NeighbourScan::Boundary;
        }
        if (!entry.is_obliterated()) return NeighbourScan::LiveSharer;
    }
    return NeighbourScan::Exhausted;
}

}  // namespace varn_storage
