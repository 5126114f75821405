// Taking one node out of the tree for good: unlinked from its parent's child
// chain, its slot freed for reuse. The chain is proven to hold the node
// before anything changes; when it does not, the error shows the chain as
// stored.
#include <fmt/format.h>

#include "block_change.hpp"
#include "varn_base/loop_check.hpp"
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

namespace {

template <class F>
bool change_block(State& state, const std::shared_ptr<NodeBlockHandle>& block, uint32_t id, F&& change) {
    return block_change::apply(state, block, node::block_of(id), std::forward<F>(change));
}

constexpr size_t kRenderedIds = 64;

}  // namespace

std::expected<void, EngineError> State::discard_node(const StateHandle& state, const RepositoryHandle& repository,
                                                     uint32_t id) {
    const ContentReader& reader = repository->reader;
    auto own = state->node_block(reader, node::block_of(id));
    if (!own) return std::unexpected(std::move(own.error()));
    const node::Node n = (*own)->get_node(node::slot_of(id));
    const uint32_t parent = n.parent;

    auto parent_block = state->node_block(reader, node::block_of(parent));
    if (!parent_block) return std::unexpected(std::move(parent_block.error()));
    bool found = change_block(*state, *parent_block, parent, [&](node::NodeBlockData& d) {
        node::Node p = d.node(node::slot_of(parent));
        if (p.child != id) return false;
        p.child = n.sibling;
        d.set_node(node::slot_of(parent), p);
        return true;
    });
    if (!found) {
        // Along the chain, with the same loop guard as the child walks: a
        // damaged chain that runs in a circle ends here instead of spinning.
        varn_base::LoopCheck<uint32_t> loop;
        uint32_t cur = (*parent_block)->get_node(node::slot_of(parent)).child;
        while (!node::ends_chain(cur) && !found) {
            if (loop.revisits(cur)) break;
            auto block = state->node_block(reader, node::block_of(cur));
            if (!block) return std::unexpected(std::move(block.error()));
            uint32_t next = node::INVALID;
            found = change_block(*state, *block, cur, [&](node::NodeBlockData& d) {
                node::Node c = d.node(node::slot_of(cur));
                if (c.sibling != id) {
                    next = c.sibling;
                    return false;
                }
                c.sibling = n.sibling;
                d.set_node(node::slot_of(cur), c);
                return true;
            });
            cur = next;
        }
    }
    if (!found)
        return std::unexpected(EngineError::from_error(fmt::format(
            "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
            "(observed: {})",
            id, parent, n.sibling, n.flags, render_child_chain(state, repository, parent))));

    change_block(*state, *own, id, [&](node::NodeBlockData& d) {
        node::release_slot(d, node::block_of(id), node::slot_of(id));
        return true;
    });
    return {};
}

std::string State::render_child_chain(const StateHandle& state, const RepositoryHandle& repository,
                                      uint32_t parent) {
    const ContentReader& reader = repository->reader;
    auto block = state->node_block(reader, node::block_of(parent));
    if (!block) return "<parent block unreadable>";
    uint32_t id = (*block)->get_node(node::slot_of(parent)).child;
    if (node::ends_chain(id)) return "<empty>";
    std::string out;
    size_t count = 0;
    while (!node::ends_chain(id)) {
        if (count > 0) {
            if (count == kRenderedIds) {
                out += " -> \u2026(truncated)";
                break;
            }
            out += " -> ";
        }
        fmt::format_to(std::back_inserter(out), "{}", id);
        ++count;
        auto at = state->node_block(reader, node::block_of(id));
        if (!at) {
            out += " -> <unreadable>";
            break;
        }
        id = (*at)->get_node(node::slot_of(id)).sibling;
    }
    return out;
}

}  // namespace varn_revision::state
