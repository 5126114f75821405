#pragma once
// The name-hash index of directories' child chains that makes repeated
// lookups in a warm state cheap: without it every lookup walks a chain
// of up to hundreds of thousands of records.
//
// A directory's index covers a prefix of its chain in chain order (each hash
// keeps its first child) and the point the walk stopped, so a lookup found in
// the prefix needs no record read and one that is not goes on walking where
// the last walk ended. An index is built from the second lookup in a
// directory on, so that one-off lookups (and lookups between changes) walk as
// before and pay nothing for it.
//
// Every change to the tree's shape (a slot taken or released, a record or a
// link written) moves the state's tree epoch on; indexes of an older epoch
// are never used. An index is only published when the epoch did not move
// while it was built, and a change racing a lookup leaves either answer, as
// a plain walk would.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "varn_revision/state/node_block.hpp"

namespace varn_revision::state {

// A hash table from name hash to the first child carrying it: open
// addressing over a power-of-two array (name hashes are well mixed).
class ChildHashTable {
public:
    // The child first added with `hash`.
    std::optional<uint32_t> find(uint64_t hash) const noexcept;
    // Adds `id` for `hash` unless the hash has a child already. Ids that end
    // chains (0 and INVALID) are never children and are not added.
    void add_first(uint64_t hash, uint32_t id);
    size_t size() const noexcept { return count_; }

private:
    struct Entry {
        uint64_t hash = 0;
        uint32_t id = 0;  // 0: empty
    };
    void grow();
    std::vector<Entry> entries_;
    size_t count_ = 0;
};

// The index of one directory's chain prefix.
struct ChildPrefix {
    ChildHashTable first;
    // The next chain member to read; a chain end when the whole chain is in.
    uint32_t resume = 0;
    node::ChildWalkCheck check{0};
    size_t walked = 0;
    bool complete() const noexcept { return node::ends_chain(resume); }
};

class ChildIndex {
public:
    // The epoch to read before walking anything an index is built from.
    uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    // Called after every change of the tree's shape (under or after the
    // block lock of the change).
    void invalidate() noexcept { epoch_.fetch_add(1, std::memory_order_acq_rel); }

    struct Found {
        std::shared_ptr<const ChildPrefix> prefix;  // null: none of `epoch`
        bool seen = false;                          // a lookup of `epoch` ran in the directory
    };
    // The directory's index of `epoch`; notes the lookup when there is none.
    Found lookup(uint32_t directory, uint64_t epoch);
    // Installs `next` (built at `epoch` from `previous`) unless the epoch
    // moved or another lookup installed a longer prefix.
    void publish(uint32_t directory, uint64_t epoch, const std::shared_ptr<const ChildPrefix>& previous,
                 std::shared_ptr<const ChildPrefix> next);

private:
    struct Slot {
        std::shared_ptr<const ChildPrefix> prefix;
    };
    std::atomic<uint64_t> epoch_{1};
    mutable std::shared_mutex mu_;
    uint64_t map_epoch_ = 0;  // the epoch every entry of `directories_` belongs to
    std::unordered_map<uint32_t, Slot> directories_;
};

}  // namespace varn_revision::state
