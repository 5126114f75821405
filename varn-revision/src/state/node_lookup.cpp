// Lookups that sit beside the tree walks: the named iteration, the dirty
// mark under its lookup name, a node block fetch that never fails, and a
// non-destructive read of the link list.
#include <array>
#include <mutex>

#include "block_change.hpp"
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

namespace {

// One lock per state (hashed) around every climb of the change mark: a
// marking climb and a clearing climb on one state never interleave, so a
// directory is never cleared while a task below it is marking through it.
std::mutex& climb_lock(const State* state) {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<uintptr_t>(state) >> 4) % locks.size()];
}

// Clears one node's change marks; returns its parent.
std::expected<uint32_t, EngineError> clear_marks(const StateHandle& state, const RepositoryHandle& repository,
                                                 uint32_t id) {
    auto block = state->node_block(repository->reader, node::block_of(id));
    if (!block) return std::unexpected(std::move(block.error()));
    uint32_t parent = node::INVALID;
    block_change::apply(*state, *block, node::block_of(id), [&](node::NodeBlockData& d) {
        node::Node n = d.node(node::slot_of(id));
        parent = n.parent;
        const uint16_t kept = (n.flags & NodeFlags::Staged) ? uint16_t(~NodeFlags::Dirty) : uint16_t(~0x03F8);
        if ((n.flags & kept) == n.flags) return false;
        n.flags &= kept;
        d.set_node(node::slot_of(id), n);
        return true;
    });
    return parent;
}

std::expected<void, EngineError> climb_clearing(const StateHandle& state, const RepositoryHandle& repository,
                                                uint32_t at) {
    while (!node::ends_chain(at)) {
        auto dirty = State::any_child_dirty(state, repository, at);
        if (!dirty) return std::unexpected(std::move(dirty.error()));
        if (*dirty) break;
        auto up = clear_marks(state, repository, at);
        if (!up) return std::unexpected(std::move(up.error()));
        at = *up;
    }
    return {};
}

}  // namespace

std::expected<ChildCursor, EngineError> State::named_entries(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node) {
    return ChildCursor::start(state, repository, node);
}

std::expected<void, EngineError> State::update_node(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t node, uint16_t flags, bool force) {
    std::lock_guard lk(climb_lock(state.get()));
    return mark_dirty(state, repository, node, flags, force);
}

std::expected<void, EngineError> State::clear_dirty(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t node) {
    if (node::ends_chain(node)) return {};
    std::lock_guard lk(climb_lock(state.get()));
    auto parent = clear_marks(state, repository, node);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return climb_clearing(state, repository, *parent);
}

std::expected<void, EngineError> State::clear_dirty_above(const StateHandle& state,
                                                          const RepositoryHandle& repository, uint32_t node) {
    std::lock_guard lk(climb_lock(state.get()));
    return climb_clearing(state, repository, node);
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
