#include "varn_revision/state/discard.hpp"

#include "discard_detail.hpp"

#include <unordered_set>
#include <vector>

namespace varn_revision::state {

namespace discard_detail {

std::expected<Pending, EngineError> load(const StateHandle& state, const RepositoryHandle& repository, uint32_t id) {
    auto block = state->node_block(repository->reader, node::block_of(id));
    if (!block) return std::unexpected(std::move(block.error()));
    node::Node record = (*block)->get_node(node::slot_of(id));
    return Pending{id, record, std::move(*block)};
}

void discard_one(const StateHandle& state, const DiscardHook& hook, const Pending& p, bool release_slots,
                 DiscardCounts& counts) {
    if (hook) hook(p.id, p.record.flags);
    if (release_slots) {
        bool newly_modified = false;
        {
            std::unique_lock lk(p.block->lock());
            auto& data = p.block->data();
            node::release_slot(data, node::block_of(p.id), node::slot_of(p.id));
            newly_modified = !(data.flags() & node::BlockFlags::Modified);
            data.set_flags(data.flags() | node::BlockFlags::Modified);
        }
        state->note_tree_change();
        if (newly_modified) {
            state->mark_node_block_modified(p.block, node::block_of(p.id));
            state->mark_modified();
        }
    }
    if (p.record.flags & 0x3)
        ++counts.files;
    else
        ++counts.directories;
}

std::expected<std::vector<uint32_t>, EngineError> checked_children(const StateHandle& state,
                                                                   const RepositoryHandle& repository,
                                                                   const Pending& dir) {
    std::vector<uint32_t> children;
    node::ChildWalkCheck check(dir.id);
    for (uint32_t at = dir.record.child; !node::ends_chain(at);) {
        auto child = state->node(repository->reader, at);
        if (!child) return std::unexpected(std::move(child.error()));
        if (auto ok = node::check_parent(*child, at, dir.id, check); !ok) return std::unexpected(std::move(ok.error()));
        children.push_back(at);
        at = child->sibling;
    }
    return children;
}

}  // namespace discard_detail

using discard_detail::discard_one;
using discard_detail::load;
using discard_detail::Pending;

std::expected<DiscardCounts, EngineError> State::discard_node(const StateHandle& state,
                                                              const RepositoryHandle& repository,
                                                              const DiscardHook& hook, uint32_t node, bool recursive,
                                                              bool release_slots) {
    DiscardCounts counts;
    // Each frame is a directory whose children are all read and checked
    // before any of them is discarded, so a broken chain leaves the
    // directory (and its hook call) alone.
    struct Frame {
        Pending dir;
        std::vector<uint32_t> children;
        size_t next = 0;
    };
    auto open = [&](Pending p) -> std::expected<std::optional<Frame>, EngineError> {
        if (!recursive || (p.record.flags & 0x3)) return std::nullopt;
        auto children = discard_detail::checked_children(state, repository, p);
        if (!children) return std::unexpected(std::move(children.error()));
        return Frame{std::move(p), std::move(*children), 0};
    };

    auto top = load(state, repository, node);
    if (!top) return std::unexpected(std::move(top.error()));
    auto frame = open(*top);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) {
        discard_one(state, hook, *top, release_slots, counts);
        return counts;
    }
    std::vector<Frame> stack;
    // The directories being discarded: a damaged tree whose child links lead
    // back to one of them would otherwise be descended forever.
    std::unordered_set<uint32_t> open_dirs{node};
    stack.push_back(std::move(**frame));
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.children.size()) {
            discard_one(state, hook, f.dir, release_slots, counts);
            open_dirs.erase(f.dir.id);
            stack.pop_back();
            continue;
        }
        const uint32_t id = f.children[f.next++];
        if (open_dirs.contains(id))
            return varn_error_set::fail(varn_error_set::kind::InvalidNodeHierarchy{id, f.dir.id, id});
        auto child = load(state, repository, id);
        if (!child) return std::unexpected(std::move(child.error()));
        auto sub = open(*child);
        if (!sub) return std::unexpected(std::move(sub.error()));
        if (*sub) {
            open_dirs.insert(id);
            stack.push_back(std::move(**sub));
        } else
            discard_one(state, hook, *child, release_slots, counts);
    }
    return counts;
}

}  // namespace varn_revision::state
