#pragma once
// Comparing two revision states, whole or under one repository path: the
// two start positions are prepared here (the path resolved on each side,
// into a linked repository's state where it leads there), and the tree diff
// reports the changes between them.
//
// The tree diff itself is passed in (`TreeDiff`): it takes the two start
// cursors, the start path, a sink and the caller's option word, and reports
// every change to the sink.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "varn_revision/state/walk.hpp"

namespace varn_revision::state {

using TreeDiff = std::function<std::expected<void, EngineError>(const StateCursor& left, const StateCursor& right,
                                                                const util::RepoPath& path, ChangeSink& sink,
                                                                uint16_t options)>;

struct StateSide {
    RepositoryHandle repository;
    StateHandle state;
};

// Streams the diff of two states into `sink`. Without a path both sides
// start at the root. With one, a path that does not resolve on a side fails
// the diff before anything is sent ("Node not found" and the other
// resolution failures, unchanged); a side whose node lies in a linked
// repository is replaced by that repository and its state.
std::expected<void, EngineError> diff_states(const StateSide& left, const StateSide& right,
                                             const std::optional<util::RepoPath>& path, ChangeSink& sink,
                                             uint16_t options, const TreeDiff& tree_diff);

// Moves the collected changes into `out`, pairing each Add with the Delete
// whose node address carries the same non-zero context into one Move (its
// `from` and previous path from the deletion; the deletion disappears).
void collect_changes(std::vector<StateChange>& out, std::vector<StateChange>&& collected);

// All changes between two states as one list sorted by path bytes (a prefix
// first; equal paths in no set order). Without a path the whole trees are
// compared. With one, a side where the path does not resolve compares as
// absent (no node), so the other side's subtree shows as added or removed;
// reading a linked state the path leads into and the diff's own failures
// end the comparison, and no partial list is returned.
std::expected<std::vector<StateChange>, EngineError> compare_states(const StateSide& left, const StateSide& right,
                                                                    const std::optional<util::RepoPath>& path,
                                                                    uint16_t options, const TreeDiff& tree_diff);

}  // namespace varn_revision::state
