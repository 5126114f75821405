#pragma once
// State walks: reporting a node, and for a directory added or deleted as a
// whole every node below it, as `NodeChange` records to a sink. The same walk
// serves the comparison of two states (a subtree present on one side only),
// the working-tree scan and scan-add.
//
// A walk runs in the caller's thread, depth first in pre-order (a node
// before its children, one child's subtree before its next sibling; children
// in chain order). Its levels live on an explicit stack, so a deep tree never
// grows the machine stack. It never opens a linked repository: a link node
// is reported and not descended into.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "varn_base/channel.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/node_flags.hpp"
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

// One side of a change: a node of a state (or no node: `node::INVALID`, zero
// address, flags 0), with the handles needed to read it.
struct StateCursor {
    RepositoryHandle repository;
    StateHandle state;
    varn_base::Address address;
    uint32_t node = node::INVALID;
    uint16_t flags = 0;

    // On no node of this repository and state.
    static StateCursor none(RepositoryHandle repository, StateHandle state);
    // The same handles, on no node.
    StateCursor without_node() const { return none(repository, state); }
    // On `node` with its record's address and flags; an unreadable record
    // gives zero address and flags (the id stays).
    static StateCursor at_node(RepositoryHandle repository, StateHandle state, uint32_t node);
    // The record under the cursor ("Invalid node" on no node).
    std::expected<node::Node, EngineError> record() const;
    // Neither the root nor no node.
    bool has_node() const noexcept { return !node::ends_chain(node); }
};

using FileAction = ChangeAction;

using ChangeSender = varn_base::sync::mpsc::Sender<StateChange>;
using ChangeReceiver = varn_base::sync::mpsc::Receiver<StateChange>;

// Where changes go. Borrowed forms: a list the caller owns (`collect`), or
// a consumer that may refuse a change (a closed receiver ends the walk).
// Owned forms, which the state diff hands from level to level: a list of
// its own (`owned_list`), or one sender of a bounded change channel
// (`channel`); `fork` makes a recursion's sink (a new empty list, or a
// further sender on the same channel), `absorb` takes a finished one back
// (its list appended in order; a sender is simply released), and dropping
// the sink releases it (the last sender closes the channel for the
// receiver).
class ChangeSink {
public:
    using Consumer = std::function<std::expected<void, EngineError>(StateChange&&)>;
    static ChangeSink collect(std::vector<StateChange>& list) { return ChangeSink(&list, {}); }
    static ChangeSink consumer(Consumer consume) { return ChangeSink(nullptr, std::move(consume)); }
    static ChangeSink owned_list();
    static ChangeSink channel(ChangeSender sender);

    ChangeSink(ChangeSink&&) noexcept;
    ChangeSink& operator=(ChangeSink&&) noexcept;
    ~ChangeSink();

    // Hands over one change, waiting in the calling thread while a channel
    // is full: on a channel only from blocking jobs, never on a worker.
    std::expected<void, EngineError> send(StateChange&& change);
    // The same for tasks: a full channel suspends the task. "Diff receiver
    // dropped" once the receiver is gone (the change is released).
    varn_base::Task<std::expected<void, EngineError>> push(StateChange change);

    bool is_channel() const noexcept { return sender_ != nullptr; }
    // A further sender of the channel (channel form only).
    ChangeSender sender() const;
    ChangeSink fork() const;
    void absorb(ChangeSink&& child);
    // The owned list's changes (empty for the other forms).
    std::vector<StateChange> take_list();

    // The failure of a consumer whose receiving side is gone.
    static EngineError receiver_dropped();

private:
    ChangeSink(std::vector<StateChange>* list, Consumer consume) : list_(list), consume_(std::move(consume)) {}
    std::vector<StateChange>* target() noexcept { return owns_list_ ? &owned_ : list_; }
    std::vector<StateChange>* list_ = nullptr;
    bool owns_list_ = false;
    std::vector<StateChange> owned_;
    std::unique_ptr<ChangeSender> sender_;
    Consumer consume_;
};

// The change flags of a reported node: Modify when the action is Keep and
// `to` holds no node; Staged and Dirty from the node's bits; Merge, Conflict,
// ConflictResolved, ConflictMine, ConflictTheirs when all bits of their
// staged-merge value are set.
ChangeFlags change_flags(FileAction action, uint32_t to_node, uint16_t node_flags) noexcept;

struct WalkRequest {
    std::optional<util::RepoPath> from_path;  // the reported node's previous path
    StateCursor from;
    StateCursor to;
    util::RepoPath path;
    uint16_t filter_mask = 0;  // bit 0x1 the ignore set, 0x2 the view set
    FileAction action = FileAction::Keep;
};

// The walk of one request held between steps, so that a large subtree can
// be reported a batch at a time (from blocking jobs, with the batches sent
// on by a task). `State::walk_entries` runs one to its end.
class SinkWalk {
public:
    explicit SinkWalk(WalkRequest request);
    SinkWalk(SinkWalk&&) noexcept;
    SinkWalk& operator=(SinkWalk&&) noexcept;
    ~SinkWalk();
    // Reports further changes to `sink`, stopping once `limit` were sent in
    // this call; true when the walk has ended. The first error ends it.
    std::expected<bool, EngineError> run(ChangeSink& sink, size_t limit = SIZE_MAX);

private:
    struct Stack;
    WalkRequest request_;
    bool started_ = false;
    std::unique_ptr<Stack> stack_;
};

namespace diff {

struct LoadedNode {
    node::Node record;
    util::RepoPath path;
};
// A child of a directory with its path below `parent`: nothing when its name
// cannot be read (a warning is logged) or the filter excludes it.
std::expected<std::optional<LoadedNode>, EngineError> load_node(const RepositoryHandle& repository,
                                                                const StateHandle& state, const util::RepoPath& parent,
                                                                uint32_t node, uint16_t filter_mask);

// What to report of a child that only the new side (`side`, the new child
// list's handles) has: nothing when `load_node` skips it; otherwise the
// request for it and its subtree. The action comes from its flags: staged
// and deleted is a Delete, staged and moved a Move (whose previous path is
// the node's '/'-joined path in the `old_side` state, none when that cannot
// be built), anything else an Add.
std::expected<std::optional<WalkRequest>, EngineError> subtree_request(const StateCursor& side,
                                                                       const StateCursor& old_side, uint32_t node,
                                                                       const util::RepoPath& parent,
                                                                       uint16_t filter_mask);
// Reports that child and its subtree to `sink`.
std::expected<void, EngineError> report_subtree(const StateCursor& side, const StateCursor& old_side,
                                                std::span<const ChildEntry> children, size_t index,
                                                const util::RepoPath& parent, uint16_t filter_mask, ChangeSink& sink);

}  // namespace diff

}  // namespace varn_revision::state
