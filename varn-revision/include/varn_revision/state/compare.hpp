#pragma once
// Comparing two revision states, whole or under one repository path: the
// two start positions are prepared here (the path resolved on each side,
// into a linked repository's state where it leads there), and the state
// diff (`diff/diff.hpp`) reports the changes between them. Two routes:
// `State::compare_states` collects, pairs moves and sorts; the walker task
// below streams through a bounded channel.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "varn_revision/state/walk.hpp"

namespace varn_revision::state {

struct StateSide {
    RepositoryHandle repository;
    StateHandle state;
};

// The repository and state that hold a resolved location: `side` itself for
// no node or a location in its own repository and state, else the
// location's repository (derived from `side`'s) and its state read there.
std::expected<StateSide, EngineError> resolve_link_state(const NodeRef& location, const StateSide& side);

// The walker route: `State::diff_states` into the channel of `sender`
// (whose receiver is the consumer), with the view filter set; the entries
// arrive unpaired and unsorted. The task's result is the diff's.
varn_base::Task<std::expected<void, EngineError>> walk_state_diff(StateSide left, StateSide right,
                                                                  std::optional<util::RepoPath> path,
                                                                  ChangeSender sender);

}  // namespace varn_revision::state
