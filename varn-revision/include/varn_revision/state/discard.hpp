#pragma once
// Discarding a node, or a directory with its whole subtree, from an
// in-memory state. Every discarded node is reported once to the caller's
// hook, after all of its descendants (post-order), and counted; on request
// its slot goes onto its block's free list for node allocation to reuse.
//
// The discard runs in the caller's thread (callers put it on the blocking
// pool), one level at a time on an explicit stack: a deep tree never grows
// the machine stack. The name and the file metadata of a discarded node are
// not touched. Nothing is undone after a failure: slots released and hook
// calls made stand.
#include <cstdint>
#include <expected>
#include <functional>

#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

struct DiscardCounts {
    uint64_t files = 0;        // file or link bit set
    uint64_t directories = 0;  // neither
    friend bool operator==(const DiscardCounts&, const DiscardCounts&) = default;
};

}  // namespace varn_revision::state
