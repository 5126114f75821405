#include "varn_revision/state/compare.hpp"

#include <algorithm>
#include <deque>
#include <map>

namespace varn_revision::state {

namespace {

Id16 context_of(const varn_base::Address& a) {
    Id16 out{};
    std::copy(a.context.bytes.begin(), a.context.bytes.end(), out.begin());
    return out;
}

// The side a resolved reference stands in: the side itself, or the linked
// repository and state the reference names.
std::expected<StateSide, EngineError> side_for(const StateSide& side, const NodeRef& ref) {
    if (ref.repository == Id16{} || ref.repository == side.repository->context) return side;
    auto linked = StateRepository::for_context(side.repository, ref.repository);
    auto state = State::read_state_data(linked->reader, ref.signature);
    if (!state) return std::unexpected(std::move(state.error()));
    return StateSide{std::move(linked), std::move(*state)};
}

StateCursor root_cursor(const StateSide& side) { return StateCursor{side.repository, side.state, {}, 0, 0}; }

}  // namespace

std::expected<StateSide, EngineError> resolve_link_state(const NodeRef& location, const StateSide& side) {
    if (location.node == node::INVALID) return side;
    if (location.repository == side.repository->context && location.signature == side.state->signature())
        return side;
    auto linked = StateRepository::for_context(side.repository, location.repository);
    auto state = State::read_state_data(linked->reader, location.signature);
    if (!state) return std::unexpected(std::move(state.error()));
    return StateSide{std::move(linked), std::move(*state)};
}

std::expected<void, EngineError> State::diff_states(const StateSide& left, const StateSide& right,
                                                    const std::optional<util::RepoPath>& path, ChangeSink& sink,
                                                    uint16_t options, const TreeDiff& tree_diff) {
    if (!path) return tree_diff(root_cursor(left), root_cursor(right), util::RepoPath::root(), sink, options);
    auto left_ref = State::resolve_path(left.state, left.repository, path->as_str());
    if (!left_ref) return std::unexpected(std::move(left_ref.error()));
    auto right_ref = State::resolve_path(right.state, right.repository, path->as_str());
    if (!right_ref) return std::unexpected(std::move(right_ref.error()));
    auto l = side_for(left, *left_ref);
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = side_for(right, *right_ref);
    if (!r) return std::unexpected(std::move(r.error()));
    return tree_diff(StateCursor::at_node(l->repository, l->state, left_ref->node),
                     StateCursor::at_node(r->repository, r->state, right_ref->node), *path, sink, options);
}

void State::collect_changes(std::vector<StateChange>& out, std::vector<StateChange>&& collected) {
    // Adds and deletions not yet paired, by the context of their node's
    // address, oldest first: each new one pairs with the earliest waiting
    // one of the opposite kind, so two moves sharing a context both pair.
    std::map<Id16, std::deque<size_t>> waiting_adds, waiting_deletions;
    std::vector<bool> absorbed(collected.size(), false);
    auto pair_up = [&](size_t add, size_t deletion) {
        StateChange& moved = collected[add];
        const StateChange& gone = collected[deletion];
        moved.action = ChangeAction::Move;
        moved.from = gone.from;
        moved.from_path = gone.path;
        absorbed[deletion] = true;
    };
    for (size_t i = 0; i < collected.size(); ++i) {
        const StateChange& c = collected[i];
        const bool add = c.action == ChangeAction::Add;
        if (!add && c.action != ChangeAction::Delete) continue;
        const Id16 key = context_of(add ? c.to.address : c.from.address);
        if (key == Id16{}) continue;
        auto& opposite = add ? waiting_deletions : waiting_adds;
        auto it = opposite.find(key);
        if (it == opposite.end() || it->second.empty()) {
            (add ? waiting_adds : waiting_deletions)[key].push_back(i);
            continue;
        }
        const size_t other = it->second.front();
        it->second.pop_front();
        if (add)
            pair_up(i, other);
        else
            pair_up(other, i);
    }
    out.reserve(out.size() + collected.size());
    for (size_t i = 0; i < collected.size(); ++i) {
        // The root's own keep entry carries nothing to report.
        if (absorbed[i] || (collected[i].action == ChangeAction::Keep && collected[i].path.as_str().empty())) continue;
        out.push_back(std::move(collected[i]));
    }
}

std::expected<std::vector<StateChange>, EngineError> State::compare_states(const StateSide& left,
                                                                           const StateSide& right,
                                                                           const std::optional<util::RepoPath>& path,
                                                                           uint16_t options,
                                                                           const TreeDiff& tree_diff) {
    std::vector<StateChange> collected;
    ChangeSink sink = ChangeSink::collect(collected);
    if (!path) {
        if (auto ran = tree_diff(root_cursor(left), root_cursor(right), util::RepoPath::root(), sink, options); !ran)
            return std::unexpected(std::move(ran.error()));
    } else {
        // A side that lacks the path compares as absent. Any other failure
        // to resolve it (a block that cannot be read, a damaged tree) ends the
        // comparison: taking such a side for absent would report the other
        // side's whole subtree as added or removed.
        auto resolve = [&](const StateSide& side) -> std::expected<NodeRef, EngineError> {
            auto ref = State::resolve_path(side.state, side.repository, path->as_str());
            if (!ref && ref.error().is<varn_error_set::kind::NodeNotFound>()) return NodeRef::invalid();
            return ref;
        };
        auto resolved_left = resolve(left);
        if (!resolved_left) return std::unexpected(std::move(resolved_left.error()));
        auto resolved_right = resolve(right);
        if (!resolved_right) return std::unexpected(std::move(resolved_right.error()));
        const NodeRef left_ref = *resolved_left;
        const NodeRef right_ref = *resolved_right;
        auto l = side_for(left, left_ref);
        if (!l) return std::unexpected(std::move(l.error()));
        auto r = side_for(right, right_ref);
        if (!r) return std::unexpected(std::move(r.error()));
        auto ran = tree_diff(StateCursor::at_node(l->repository, l->state, left_ref.node),
                             StateCursor::at_node(r->repository, r->state, right_ref.node), *path, sink, options);
        if (!ran) return std::unexpected(std::move(ran.error()));
    }
    std::vector<StateChange> out;
    collect_changes(out, std::move(collected));
    std::sort(out.begin(), out.end(), [](const StateChange& a, const StateChange& b) { return a.path < b.path; });
    return out;
}

}  // namespace varn_revision::state
