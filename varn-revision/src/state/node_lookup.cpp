// Lookups that sit beside the tree walks: the named iteration, the dirty
// mark under its lookup name, a node block fetch that never fails, and a
// non-destructive read of the link list.
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

std::expected<ChildCursor, EngineError> State::named_entries(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node) {
    return ChildCursor::start(state, repository, node);
}

std::expected<void, EngineError> State::update_node(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t node, uint16_t flags, bool force) {
    return mark_dirty(state, repository, node, flags, force);
}

std::shared_ptr<NodeBlockHandle> State::fetch_node_block(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint64_t n) {
    // A diff compares the states as they are, so the state's own copy of a
    // block (changed in memory or not) is the one to read.
    return state->try_node_block(repository->reader, n);
}

std::expected<std::vector<LinkEntry>, EngineError> State::read_links(const ContentReader& reader) {
    {
        std::shared_lock lk(tree_mu_);
        if (links_) return *links_;
    }
    return read_stored_links(reader);
}

}  // namespace varn_revision::state
