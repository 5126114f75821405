#include "varn_revision/state/walk.hpp"

#include <unordered_set>

#include "varn_base/log.hpp"
#include "varn_base/panic.hpp"
#include "varn_base/runtime.hpp"

namespace varn_revision::state {

namespace {

bool has_all(uint16_t flags, uint16_t mask) noexcept { return (flags & mask) == mask; }

// One directory whose children are being walked.
struct Level {
    uint32_t directory;
    ChildCursor children;
    StateCursor side;   // the directory's side: children are read from it
    StateCursor other;  // the opposite side, on no node
    util::RepoPath path;
    FileAction action;
};

// The children step: the directory to descend into, if any.
std::expected<std::optional<Level>, EngineError> descend(const StateCursor& from, const StateCursor& to,
                                                         const util::RepoPath& path, FileAction action) {
    const StateCursor* parent = nullptr;
    if (action == FileAction::Add) {
        if (to.node == node::INVALID) return std::nullopt;
        // An unreadable record is not an error here; the child iteration
        // below reads it again and reports what it finds.
        if (auto rec = to.record(); rec && (rec->flags & 0x3)) return std::nullopt;
        parent = &to;
    } else if (action == FileAction::Delete) {
        std::optional<node::Node> rec;
        if (from.node != node::INVALID)
            if (auto r = from.record()) rec = *r, parent = &from;
        if (!parent && to.node != node::INVALID)
            if (auto r = to.record()) rec = *r, parent = &to;
        if (!parent || (rec->flags & 0x3)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto cursor = ChildCursor::start(parent->state, parent->repository, parent->node);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    const StateCursor& other = action == FileAction::Add ? from : to;
    return Level{parent->node, std::move(*cursor), *parent, other.without_node(), path, action};
}

// Reports one node and says where to descend next. `known` is the reported
// node's record when the caller has just read it.
std::expected<std::optional<Level>, EngineError> visit(std::optional<util::RepoPath> from_path, const StateCursor& from,
                                                       const StateCursor& to, const util::RepoPath& path,
                                                       FileAction action, ChangeSink& sink,
                                                       const node::Node* known = nullptr) {
    if (from.node == 0 && to.node == 0) {
        if (action == FileAction::Keep) return std::nullopt;
        return descend(from, to, path, action);
    }
    node::Node record{};
    const StateCursor* chosen = to.has_node() ? &to : from.has_node() ? &from : nullptr;
    if (known && chosen) {
        record = *known;
    } else if (chosen) {
        auto block = chosen->state->node_block(chosen->repository->reader, node::block_of(chosen->node));
        if (!block) return std::unexpected(std::move(block.error()));
        record = (*block)->get_node(node::slot_of(chosen->node));
    }
    StateChange change{action, change_flags(action, to.node, record.flags), from, to, path, std::move(from_path)};
    if (auto sent = sink.send(std::move(change)); !sent) return std::unexpected(std::move(sent.error()));
    if ((record.flags & 0x1) || action == FileAction::Keep) return std::nullopt;
    return descend(from, to, path, action);
}

}  // namespace

StateCursor StateCursor::none(RepositoryHandle repository, StateHandle state) {
    return StateCursor{std::move(repository), std::move(state), {}, node::INVALID, 0};
}

StateCursor StateCursor::at_node(RepositoryHandle repository, StateHandle state, uint32_t node) {
    StateCursor c{std::move(repository), std::move(state), {}, node, 0};
    if (auto rec = c.record()) {
        c.address = rec->address;
        c.flags = rec->flags;
    }
    return c;
}

std::expected<node::Node, EngineError> StateCursor::record() const { return state->node(repository->reader, node); }

ChangeSink ChangeSink::owned_list() {
    ChangeSink sink(nullptr, {});
    sink.owns_list_ = true;
    return sink;
}

ChangeSink ChangeSink::channel(ChangeSender sender) {
    ChangeSink sink(nullptr, {});
    sink.sender_ = std::make_unique<ChangeSender>(std::move(sender));
    return sink;
}

ChangeSink::ChangeSink(ChangeSink&&) noexcept = default;
ChangeSink& ChangeSink::operator=(ChangeSink&&) noexcept = default;
ChangeSink::~ChangeSink() = default;

EngineError ChangeSink::receiver_dropped() { return EngineError::internal("Diff receiver dropped"); }

namespace {

varn_base::Task<bool> send_waiting(ChangeSender& sender, StateChange change) {
    auto sending = sender.send(std::move(change));
    auto sent = co_await sending;
    co_return sent.has_value();
}

}  // namespace

std::expected<void, EngineError> ChangeSink::send(StateChange&& change) {
    if (auto* list = target()) {
        list->push_back(std::move(change));
        return {};
    }
    if (sender_) {
        // Room in the channel: no task and no wait.
        auto tried = sender_->try_send(std::move(change));
        if (tried) return {};
        if (tried.error().kind == varn_base::sync::mpsc::TrySendError<StateChange>::Kind::Closed)
            return std::unexpected(receiver_dropped());
        // Full: wait for a slot (or for the receiver to go).
        if (!varn_base::runtime::block_on(send_waiting(*sender_, std::move(tried.error().value))))
            return std::unexpected(receiver_dropped());
        return {};
    }
    return consume_(std::move(change));
}

varn_base::Task<std::expected<void, EngineError>> ChangeSink::push(StateChange change) {
    if (sender_) {
        auto sending = sender_->send(std::move(change));
        auto sent = co_await sending;
        if (!sent) co_return std::unexpected(receiver_dropped());
        co_return std::expected<void, EngineError>{};
    }
    co_return send(std::move(change));
}

ChangeSender ChangeSink::sender() const {
    if (!sender_) varn_base::panic("change sink without a channel");
    return *sender_;
}

ChangeSink ChangeSink::fork() const {
    if (sender_) return channel(*sender_);
    return owned_list();
}

void ChangeSink::absorb(ChangeSink&& child) {
    auto* list = target();
    auto* from = child.target();
    if (list && from && !from->empty()) {
        if (list->empty()) {
            std::swap(*list, *from);
        } else {
            list->reserve(list->size() + from->size());
            std::move(from->begin(), from->end(), std::back_inserter(*list));
        }
    }
    ChangeSink released(std::move(child));
}

std::vector<StateChange> ChangeSink::take_list() {
    std::vector<StateChange> out;
    if (owns_list_) std::swap(out, owned_);
    return out;
}

ChangeFlags change_flags(FileAction action, uint32_t to_node, uint16_t f) noexcept {
    uint16_t out = 0;
    if (action == FileAction::Keep && node::ends_chain(to_node)) out |= ChangeFlags::Modify;
    if (f & NodeFlags::Staged) out |= ChangeFlags::Staged;
    if (f & NodeFlags::Dirty) out |= ChangeFlags::Dirty;
    if (has_all(f, NodeFlags::StagedMerge)) out |= ChangeFlags::Merge;
    if (has_all(f, NodeFlags::StagedMergeConflict)) out |= ChangeFlags::Conflict;
    if (has_all(f, NodeFlags::StagedMergeResolved)) out |= ChangeFlags::ConflictResolved;
    if (has_all(f, NodeFlags::StagedMergeMine)) out |= ChangeFlags::ConflictMine;
    if (has_all(f, NodeFlags::StagedMergeTheirs)) out |= ChangeFlags::ConflictTheirs;
    return ChangeFlags{out};
}

struct SinkWalk::Stack {
    std::vector<Level> levels;
    // The directories being walked: a damaged tree whose child links lead
    // back to one of them would otherwise be walked forever.
    std::unordered_set<uint32_t> open;
    void push(Level level) {
        open.insert(level.directory);
        levels.push_back(std::move(level));
    }
};

SinkWalk::SinkWalk(WalkRequest request) : request_(std::move(request)), stack_(std::make_unique<Stack>()) {}
SinkWalk::SinkWalk(SinkWalk&&) noexcept = default;
SinkWalk& SinkWalk::operator=(SinkWalk&&) noexcept = default;
SinkWalk::~SinkWalk() = default;

std::expected<bool, EngineError> SinkWalk::run(ChangeSink& sink, size_t limit) {
    size_t sent = 0;
    // Counts what reaches the sink, so that a batch stops after `limit`.
    ChangeSink counting = ChangeSink::consumer([&](StateChange&& change) {
        ++sent;
        return sink.send(std::move(change));
    });
    auto& stack = *stack_;
    if (!started_) {
        started_ = true;
        auto top = visit(request_.from_path, request_.from, request_.to, request_.path, request_.action, counting);
        if (!top) return std::unexpected(std::move(top.error()));
        if (*top) stack.push(std::move(**top));
    }
    while (!stack.levels.empty()) {
        if (sent >= limit) return false;
        Level& level = stack.levels.back();
        auto child = level.children.next();
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) {
            stack.open.erase(level.directory);
            stack.levels.pop_back();
            continue;
        }
        const auto& c = **child;
        if (stack.open.contains(c.id))
            return varn_error_set::fail(varn_error_set::kind::InvalidNodeHierarchy{c.id, level.directory, c.id});
        util::RepoPath path = util::RepoPath::join(level.path, c.name);
        if (level.side.repository->excludes(path, (c.record.flags & 0x3) == 0, request_.filter_mask)) continue;
        StateCursor here{level.side.repository, level.side.state, c.record.address, c.id, c.record.flags};
        const FileAction action = level.action;
        const bool add = action == FileAction::Add;
        StateCursor other = level.other;
        auto next = visit(std::nullopt, add ? other : here, add ? here : other, path, action, counting, &c.record);
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next) stack.push(std::move(**next));  // `level` is not used past this point
    }
    return true;
}

std::expected<void, EngineError> State::walk_entries(const WalkRequest& request, ChangeSink& sink) {
    SinkWalk walk(request);
    auto done = walk.run(sink);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

namespace diff {

std::expected<std::optional<LoadedNode>, EngineError> load_node(const RepositoryHandle& repository,
                                                                const StateHandle& state, const util::RepoPath& parent,
                                                                uint32_t node, uint16_t filter_mask) {
    auto block = state->name_table(repository->reader, node::block_of(node));
    if (!block) return std::unexpected(std::move(block.error()));
    const node::Node record = (*block)->get_node(node::slot_of(node));
    auto name = (*block)->node_name(node::slot_of(node));
    if (!name) {
        varn_base::log::write(varn_base::log::kWarn, "varn_revision::state::diff",
                              "Skipping node {} with invalid name: {}", node, name.error().to_string());
        return std::nullopt;
    }
    util::RepoPath path = util::RepoPath::join(parent, *name);
    if (repository->excludes(path, (record.flags & 0x3) == 0, filter_mask)) return std::nullopt;
    return LoadedNode{record, std::move(path)};
}

std::expected<std::optional<WalkRequest>, EngineError> subtree_request(const StateCursor& side,
                                                                       const StateCursor& old_side, uint32_t id,
                                                                       const util::RepoPath& parent,
                                                                       uint16_t filter_mask) {
    auto loaded = load_node(side.repository, side.state, parent, id, filter_mask);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::nullopt;
    const uint16_t f = (*loaded)->record.flags;
    FileAction action = FileAction::Add;
    std::optional<util::RepoPath> from_path;
    if (has_all(f, NodeFlags::StagedDelete)) {
        action = FileAction::Delete;
    } else if (has_all(f, NodeFlags::StagedMove)) {
        action = FileAction::Move;
        // Where the node stood in the old state; none when that path cannot
        // be built (or is the root's).
        if (auto old = State::node_path(old_side.state, old_side.repository, id); old && !old->empty())
            from_path = util::RepoPath::from_str(*old);
    }
    StateCursor node{side.repository, side.state, (*loaded)->record.address, id, f};
    return WalkRequest{std::move(from_path), old_side.without_node(), std::move(node), (*loaded)->path, filter_mask,
                       action};
}

std::expected<void, EngineError> report_subtree(const StateCursor& side, const StateCursor& old_side,
                                                std::span<const ChildEntry> children, size_t index,
                                                const util::RepoPath& parent, uint16_t filter_mask, ChangeSink& sink) {
    auto request = subtree_request(side, old_side, children[index].node, parent, filter_mask);
    if (!request) return std::unexpected(std::move(request.error()));
    if (!*request) return {};
    return State::walk_entries(**request, sink);
}

}  // namespace diff

}  // namespace varn_revision::state
