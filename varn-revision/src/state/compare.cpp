#include "varn_revision/state/compare.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "varn_revision/state/diff/diff.hpp"
#include "varn_revision/state/fan_out.hpp"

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

namespace {

// Where each side starts: the roots without a path; else the node the path
// resolves to (a linked repository's state where the path crosses a link),
// or no node where the path does not exist on that side. Any other failure
// to resolve ends the comparison: taking an unreadable side for absent would
// report the other side's whole subtree as changed.
struct StartSides {
    StateCursor left;
    StateCursor right;
};

std::expected<StartSides, EngineError> start_sides(const StateSide& left, const StateSide& right,
                                                   const std::optional<util::RepoPath>& path) {
    if (!path) return StartSides{root_cursor(left), root_cursor(right)};
    auto start = [&](const StateSide& side) -> std::expected<StateCursor, EngineError> {
        auto ref = State::resolve_path(side.state, side.repository, path->as_str());
        if (!ref) {
            if (ref.error().is<varn_error_set::kind::NodeNotFound>()) return StateCursor::none(side.repository, side.state);
            return std::unexpected(std::move(ref.error()));
        }
        auto linked = side_for(side, *ref);
        if (!linked) return std::unexpected(std::move(linked.error()));
        return StateCursor::at_node(linked->repository, linked->state, ref->node);
    };
    auto l = start(left);
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = start(right);
    if (!r) return std::unexpected(std::move(r.error()));
    return StartSides{std::move(*l), std::move(*r)};
}

}  // namespace

varn_base::Task<std::expected<void, EngineError>> State::diff_states(StateSide left, StateSide right,
                                                                     std::optional<util::RepoPath> path,
                                                                     ChangeSink& sink, uint16_t filter_mask) {
    auto job = [left = std::move(left), right = std::move(right), path]() { return start_sides(left, right, path); };
    auto resolving = run_blocking<StartSides>(std::move(job));
    auto sides = co_await std::move(resolving);
    if (!sides) co_return std::unexpected(std::move(sides.error()));
    util::RepoPath start;
    if (path) start = *path;
    auto diffing = diff::diff_states(std::move(sides->left), std::move(sides->right), std::move(start), sink,
                                     filter_mask);
    auto done = co_await std::move(diffing);
    co_return done;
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

varn_base::Task<std::expected<std::vector<StateChange>, EngineError>> State::compare_states(
    StateSide left, StateSide right, std::optional<util::RepoPath> path, uint16_t filter_mask) {
    ChangeSink sink = ChangeSink::owned_list();
    auto diffing = diff_states(std::move(left), std::move(right), std::move(path), sink, filter_mask);
    auto done = co_await std::move(diffing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    std::vector<StateChange> out;
    collect_changes(out, sink.take_list());
    std::sort(out.begin(), out.end(), [](const StateChange& a, const StateChange& b) { return a.path < b.path; });
    co_return out;
}

varn_base::Task<std::expected<void, EngineError>> walk_state_diff(StateSide left, StateSide right,
                                                                  std::optional<util::RepoPath> path,
                                                                  ChangeSender sender) {
    ChangeSink sink = ChangeSink::channel(std::move(sender));
    auto diffing = State::diff_states(std::move(left), std::move(right), std::move(path), sink, diff::kFilterView);
    auto done = co_await std::move(diffing);
    co_return done;
}

}  // namespace varn_revision::state
