#include "varn_revision/state/diff/diff.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/state/fan_out.hpp"

namespace varn_revision::state::diff {

namespace {

namespace rt = varn_base::runtime;
using varn_base::Task;
using Result = std::expected<void, EngineError>;

constexpr std::string_view kTarget = "varn_revision::state::diff";

bool has_all(uint16_t flags, uint16_t mask) noexcept { return (flags & mask) == mask; }
bool is_file(uint16_t flags) noexcept { return flags & NodeFlags::File; }

// ---- listing ----

// One side's start node and, unless it is a file, its children sorted by
// name hash (stable: equal hashes keep their chain order).
struct Listed {
    std::optional<node::Node> record;  // none: no start node, or unreadable
    std::expected<ResolvedChildren, EngineError> children;
};

Listed list_side(const StateCursor& side) {
    Listed out{std::nullopt, ResolvedChildren{{}, side.repository, side.state}};
    if (side.node != node::INVALID)
        if (auto record = side.state->node(side.repository->reader, side.node)) out.record = *record;
    if (out.record && is_file(out.record->flags)) return out;
    auto listed = State::resolve_link(side.state, side.repository, side.node, true, true);
    if (listed)
        std::stable_sort(listed->entries.begin(), listed->entries.end(),
                         [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
    out.children = std::move(listed);
    return out;
}

// The list of a level whose start node (on either side) is a file: the
// side's own start node alone.
ResolvedChildren own_entry(const StateCursor& side, const std::optional<node::Node>& record) {
    ResolvedChildren out{{}, side.repository, side.state};
    if (record && !node::ends_chain(side.node)) out.entries.push_back({record->name_hash, side.node});
    return out;
}

// ---- the walk's plan ----

struct Recursion {
    StateCursor old_side;
    StateCursor new_side;
    PathPair paths;
};

// What the walk of one level reports, in walk order. In collect mode the
// entries are listed whole (subtrees included) and the steps are the
// recursions; in channel mode the steps hold the entries, the subtree walks
// still to finish and the recursions, so that the task sends them itself.
using Step = std::variant<StateChange, std::shared_ptr<SinkWalk>, Recursion>;
struct Plan {
    std::vector<StateChange> entries;
    std::vector<Step> steps;
    // The error that ended the walk; what came before it still stands.
    std::optional<EngineError> failure;
};

class Planner {
public:
    explicit Planner(bool channel) : channel_(channel) {}

    Result report(WalkRequest request) {
        if (!channel_) {
            ChangeSink sink = ChangeSink::collect(plan.entries);
            return State::walk_entries(request, sink);
        }
        // Most reports are one entry: taken here. A large subtree is left
        // for the task to walk on, a batch at a time.
        auto walk = std::make_shared<SinkWalk>(std::move(request));
        std::vector<StateChange> batch;
        ChangeSink sink = ChangeSink::collect(batch);
        auto done = walk->run(sink, kWalkBatch);
        for (auto& entry : batch) plan.steps.emplace_back(std::move(entry));
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) plan.steps.emplace_back(std::move(walk));
        return {};
    }
    void recurse(Recursion recursion) { plan.steps.emplace_back(std::move(recursion)); }

    Plan plan;

private:
    bool channel_;
};

struct WalkInput {
    StateCursor old_side;
    StateCursor new_side;
    PathPair paths;
    ResolvedChildren old_list;
    ResolvedChildren new_list;
    uint16_t filter_mask = 0;
    bool channel = false;
};

StateCursor child_side(const ResolvedChildren& list, uint32_t id, const node::Node& record) {
    return StateCursor{list.repository, list.state, record.address, id, record.flags};
}

WalkRequest request(FileAction action, util::RepoPath path, std::optional<util::RepoPath> previous,
                    StateCursor old_side, StateCursor new_side, uint16_t filter_mask) {
    return WalkRequest{std::move(previous), std::move(old_side), std::move(new_side), std::move(path), filter_mask,
                       action};
}

// A child that only the old side lists (`old` loaded under its path).
Result old_only(const WalkInput& in, uint32_t id, const LoadedNode& old, Planner& out) {
    if (!node::ends_chain(id)) {
        // A node staged as moved keeps its id: where it stands now, the move
        // is reported under its new path.
        if (auto moved = in.new_list.state->node(in.new_list.repository->reader, id);
            moved && has_all(moved->flags, NodeFlags::StagedMove) &&
            old.record.address.context == moved->address.context)
            return {};
    }
    return out.report(request(FileAction::Delete, old.path, std::nullopt, child_side(in.old_list, id, old.record),
                              in.new_side.without_node(), in.filter_mask));
}

// A child that only the new side lists, with its subtree.
Result new_only(const WalkInput& in, uint32_t id, Planner& out) {
    StateCursor side{in.new_list.repository, in.new_list.state, {}, node::INVALID, 0};
    StateCursor old_side{in.old_list.repository, in.old_list.state, {}, node::INVALID, 0};
    auto subtree = subtree_request(side, old_side, id, in.paths.new_path, in.filter_mask);
    if (!subtree) return std::unexpected(std::move(subtree.error()));
    if (!*subtree) return {};
    // The side without a node is the level's own old side.
    (*subtree)->from = in.old_side.without_node();
    return out.report(std::move(**subtree));
}

// A link pair whose content differs: compared below only when the linked
// repository has something staged, or the link itself is not staged.
Result link_pair(const WalkInput& in, const node::Node& n, FileAction rename, const util::RepoPath& new_path,
                 StateCursor old_child, StateCursor new_child, const util::RepoPath& old_path, Planner& out) {
    auto crossed = tree::cross_link(in.new_list.repository, n);
    if (!crossed)
        return std::unexpected(EngineError(varn_error_set::foreign_error(std::move(crossed.error()), "Link error")));
    auto staged_below = State::any_child_staged(crossed->state, crossed->repository, n.child);
    if (!staged_below) return std::unexpected(std::move(staged_below.error()));
    if ((n.flags & NodeFlags::Staged) && !*staged_below) {
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Diff node {} has no linked changes", new_path.as_str());
        return out.report(request(rename, new_path, std::nullopt, std::move(old_child), std::move(new_child),
                                  in.filter_mask));
    }
    varn_base::log::write(varn_base::log::kDebug, kTarget, "Diff node {} has linked changes, recurse diff",
                          new_path.as_str());
    out.recurse({std::move(old_child), std::move(new_child), {old_path, new_path}});
    return {};
}

// A pair of children with equal name hashes.
Result pair(const WalkInput& in, uint32_t old_id, const LoadedNode& old, uint32_t new_id, Planner& out) {
    auto read = in.new_list.state->node(in.new_list.repository->reader, new_id);
    if (!read) return std::unexpected(std::move(read.error()));
    const node::Node& n = *read;
    const node::Node& o = old.record;
    const bool address_equal = o.address == n.address;
    const bool changed = !(address_equal && o.mode == n.mode);
    const bool staged = n.flags & NodeFlags::Staged;
    const bool dirty = n.flags & NodeFlags::Dirty;
    StateCursor old_child = child_side(in.old_list, old_id, o);
    StateCursor new_child = child_side(in.new_list, new_id, n);

    if (has_all(n.flags, NodeFlags::DirtyDelete) || has_all(n.flags, NodeFlags::StagedDelete))
        return out.report(request(FileAction::Delete, old.path, std::nullopt, std::move(old_child),
                                  std::move(new_child), in.filter_mask));

    auto name = State::node_name(in.new_list.state, in.new_list.repository, new_id);
    if (!name) {
        varn_base::log::write(varn_base::log::kWarn, kTarget, "Skipping node {} with invalid name: {}", new_id,
                              name.error().to_string());
        return {};
    }
    const bool renamed = old.path.file_name() != std::string_view(*name);
    const FileAction rename = renamed ? FileAction::Move : FileAction::Keep;
    util::RepoPath new_path = util::RepoPath::join(in.paths.new_path, *name);
    std::optional<util::RepoPath> previous;
    if (renamed) previous = old.path;

    const bool old_file = is_file(o.flags);
    const bool new_file = is_file(n.flags);
    if (old_file && new_file) {
        if (!(changed || staged || dirty || renamed)) return {};
        return out.report(request(rename, std::move(new_path), std::move(previous), std::move(old_child),
                                  std::move(new_child), in.filter_mask));
    }
    if (old_file != new_file) {
        if (auto gone = out.report(request(FileAction::Delete, old.path, std::nullopt, old_child, new_child,
                                           in.filter_mask));
            !gone)
            return gone;
        return out.report(request(FileAction::Add, std::move(new_path), std::nullopt, std::move(old_child),
                                  std::move(new_child), in.filter_mask));
    }
    if (renamed || o.mode != n.mode)
        if (auto reported = out.report(request(rename, new_path, previous, old_child, new_child, in.filter_mask));
            !reported)
            return reported;
    if (address_equal && !staged && !dirty) return {};
    if (n.flags & NodeFlags::Link)
        return link_pair(in, n, rename, new_path, std::move(old_child), std::move(new_child), old.path, out);
    out.recurse({std::move(old_child), std::move(new_child), {old.path, std::move(new_path)}});
    return {};
}

// The merge walk over the two sorted lists.
Result walk_lists(const WalkInput& in, Planner& out) {
    const auto& olds = in.old_list.entries;
    const auto& news = in.new_list.entries;
    size_t j = 0;
    for (const ChildEntry& o : olds) {
        auto loaded = load_node(in.old_list.repository, in.old_list.state, in.paths.old_path, o.node, in.filter_mask);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (!*loaded) continue;
        for (; j < news.size() && news[j].name_hash < o.name_hash; ++j)
            if (auto r = new_only(in, news[j].node, out); !r) return r;
        if (j < news.size() && news[j].name_hash == o.name_hash) {
            if (auto r = pair(in, o.node, **loaded, news[j++].node, out); !r) return r;
        } else if (auto r = old_only(in, o.node, **loaded, out); !r) {
            return r;
        }
    }
    for (; j < news.size(); ++j)
        if (auto r = new_only(in, news[j].node, out); !r) return r;
    return {};
}

Plan plan_walk(const WalkInput& in) {
    Planner planner(in.channel);
    if (auto walked = walk_lists(in, planner); !walked) planner.plan.failure = std::move(walked.error());
    return std::move(planner.plan);
}

// ---- the level on the runtime ----

struct Batch {
    std::vector<StateChange> entries;
    std::expected<bool, EngineError> done;
};

// Walks the rest of a large subtree a batch at a time, each batch read by a
// blocking job and sent on from the task.
Task<Result> finish_walk(std::shared_ptr<SinkWalk> walk, ChangeSink& sink) {
    for (;;) {
        auto job = [walk]() -> std::expected<Batch, EngineError> {
            Batch out{{}, false};
            ChangeSink collect = ChangeSink::collect(out.entries);
            out.done = walk->run(collect, kWalkBatch);
            return out;
        };
        auto pending = run_blocking<Batch>(std::move(job));
        auto batch = co_await std::move(pending);
        if (!batch) co_return std::unexpected(std::move(batch.error()));
        for (auto& entry : batch->entries) {
            auto pushing = sink.push(std::move(entry));
            auto pushed = co_await std::move(pushing);
            if (!pushed) co_return pushed;
        }
        if (!batch->done) co_return std::unexpected(std::move(batch->done.error()));
        if (*batch->done) co_return Result{};
    }
}

// Takes the next finished recursion: its entries join this level's sink.
Task<Result> take_recursion(TaskSet<ChangeSink>& tasks, ChangeSink& sink) {
    auto take = [&sink](ChangeSink&& child) { sink.absorb(std::move(child)); };
    auto joining = join_one_fail_fast(tasks, take);
    auto taken = co_await std::move(joining);
    co_return taken;
}

Task<Result> walk_level(WalkInput input, ChangeSink& sink, TaskSet<ChangeSink>& tasks, uint32_t depth) {
    const uint16_t filter_mask = input.filter_mask;
    input.channel = sink.is_channel();
    auto job = [input = std::move(input)]() -> std::expected<Plan, EngineError> { return plan_walk(input); };
    auto pending = run_blocking<Plan>(std::move(job));
    auto planned = co_await std::move(pending);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    Plan& plan = *planned;
    for (auto& entry : plan.entries) (void)sink.send(std::move(entry));
    for (auto& step : plan.steps) {
        if (auto* entry = std::get_if<StateChange>(&step)) {
            auto pushing = sink.push(std::move(*entry));
            auto pushed = co_await std::move(pushing);
            if (!pushed) co_return pushed;
        } else if (auto* walk = std::get_if<std::shared_ptr<SinkWalk>>(&step)) {
            auto finishing = finish_walk(std::move(*walk), sink);
            auto walked = co_await std::move(finishing);
            if (!walked) co_return walked;
        } else if (!plan.failure) {
            auto& recursion = std::get<Recursion>(step);
            if (depth + 1 > kDepthLimit) co_return std::unexpected(EngineError::internal("Diff depth limit exceeded"));
            if (tasks.len() >= kRecursionLimit) {
                auto taken = co_await take_recursion(tasks, sink);
                if (!taken) co_return taken;
            }
            tasks.spawn(diff_subtree(sink.fork(), std::move(recursion.old_side), std::move(recursion.new_side),
                                     std::move(recursion.paths), filter_mask, depth + 1));
        }
    }
    if (plan.failure) co_return std::unexpected(std::move(*plan.failure));
    while (tasks.len() > 0) {
        auto taken = co_await take_recursion(tasks, sink);
        if (!taken) co_return taken;
    }
    co_return Result{};
}

Task<Result> run_level(PathPair paths, StateCursor old_side, StateCursor new_side, ChangeSink& sink,
                       uint16_t filter_mask, uint32_t depth) {
    auto old_job = rt::spawn_blocking([side = old_side] { return list_side(side); });
    auto new_job = rt::spawn_blocking([side = new_side] { return list_side(side); });
    auto old_joined = co_await std::move(old_job);
    auto new_joined = co_await std::move(new_job);
    if (!old_joined) co_return std::unexpected(task_failure(old_joined.error()));
    if (!new_joined) co_return std::unexpected(task_failure(new_joined.error()));
    Listed& old_listed = *old_joined;
    Listed& new_listed = *new_joined;

    WalkInput input;
    const bool file_level = (old_listed.record && is_file(old_listed.record->flags)) ||
                            (new_listed.record && is_file(new_listed.record->flags));
    if (file_level) {
        // The start nodes pair with each other under their parent's path.
        input.old_list = own_entry(old_side, old_listed.record);
        input.new_list = own_entry(new_side, new_listed.record);
        paths.old_path.pop();
        paths.new_path.pop();
    } else {
        if (!old_listed.children) co_return std::unexpected(std::move(old_listed.children.error()));
        if (!new_listed.children) co_return std::unexpected(std::move(new_listed.children.error()));
        input.old_list = std::move(*old_listed.children);
        input.new_list = std::move(*new_listed.children);
    }
    input.old_side = std::move(old_side);
    input.new_side = std::move(new_side);
    input.paths = std::move(paths);
    input.filter_mask = filter_mask;

    // The recursions go with this frame: a level that is dropped aborts them.
    TaskSet<ChangeSink> tasks;
    auto walking = walk_level(std::move(input), sink, tasks, depth);
    auto walked = co_await std::move(walking);
    // What a failed walk left behind is drained and released.
    while (tasks.len() > 0) {
        auto left = co_await tasks.join_next();
        if (!left) break;
    }
    co_return walked;
}

}  // namespace

Task<std::expected<void, EngineError>> diff_states(StateCursor old_side, StateCursor new_side, util::RepoPath start,
                                                   ChangeSink& sink, uint16_t filter_mask) {
    if (new_side.repository->excludes(start, true, filter_mask)) {
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Excluded by filter: {}", start.as_str());
        co_return Result{};
    }
    PathPair paths;
    paths.old_path = start;
    paths.new_path = start;
    auto level = run_level(std::move(paths), std::move(old_side), std::move(new_side), sink, filter_mask, 0);
    auto done = co_await std::move(level);
    co_return done;
}

Task<std::expected<ChangeSink, EngineError>> diff_subtree(ChangeSink sink, StateCursor old_side, StateCursor new_side,
                                                          PathPair paths, uint16_t filter_mask, uint32_t depth) {
    auto level = run_level(std::move(paths), std::move(old_side), std::move(new_side), sink, filter_mask, depth);
    auto done = co_await std::move(level);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(sink);
}

}  // namespace varn_revision::state::diff
