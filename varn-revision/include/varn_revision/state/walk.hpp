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

// Where a walk's changes go: appended to a list the caller owns, or handed
// to a consumer that may refuse them (a closed receiver ends the walk).
class ChangeSink {
public:
    using Consumer = std::function<std::expected<void, EngineError>(StateChange&&)>;
    static ChangeSink collect(std::vector<StateChange>& list) { return ChangeSink(&list, {}); }
    static ChangeSink consumer(Consumer consume) { return ChangeSink(nullptr, std::move(consume)); }
    std::expected<void, EngineError> send(StateChange&& change);
    // The failure of a consumer whose receiving side is gone.
    static EngineError receiver_dropped() { return EngineError::internal("Diff receiver dropped"); }

private:
    ChangeSink(std::vector<StateChange>* list, Consumer consume) : list_(list), consume_(std::move(consume)) {}
    std::vector<StateChange>* list_;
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

// Reports a child that only the new side (`side`) has, with its subtree.
// The action comes from its flags: staged and deleted is a Delete, staged
// and dirty-moved a Move (whose previous path is the node's path in the
// `old_side` state, empty when that cannot be built), anything else an Add.
std::expected<void, EngineError> report_subtree(const StateCursor& side, const StateCursor& old_side,
                                                std::span<const ChildEntry> children, size_t index,
                                                const util::RepoPath& parent, uint16_t filter_mask, ChangeSink& sink);

}  // namespace diff

}  // namespace varn_revision::state
