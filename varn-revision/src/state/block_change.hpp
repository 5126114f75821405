#pragma once
// Changing a node block under its write lock and registering it as modified.
#include <memory>

#include "varn_revision/state/state.hpp"

namespace varn_revision::state::block_change {

// Runs `change` (which says whether it changed anything) under the block's
// write lock and, when it did, sets the block's modified bit; a block whose
// bit was clear before is registered with the state, and the state marked
// modified, once the lock is released. Returns what `change` said.
template <class F>
bool apply(State& state, const std::shared_ptr<NodeBlockHandle>& block, uint64_t block_number, F&& change) {
    bool changed = false, newly_modified = false;
    {
        std::unique_lock lk(block->lock());
        auto& data = block->data();
        changed = change(data);
        if (changed) {
            newly_modified = !(data.flags() & node::BlockFlags::Modified);
            data.set_flags(data.flags() | node::BlockFlags::Modified);
        }
    }
    if (newly_modified) {
        state.mark_node_block_modified(block, block_number);
        state.mark_modified();
    }
    return changed;
}

}  // namespace varn_revision::state::block_change
