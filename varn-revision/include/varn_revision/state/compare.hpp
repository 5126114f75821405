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

struct StateSide {
    RepositoryHandle repository;
    StateHandle state;
};

// The repository and state that hold a resolved location: `side` itself for
// no node or a location in its own repository and state, else the
// location's repository (derived from `side`'s) and its state read there.
std::expected<StateSide, EngineError> resolve_link_state(const NodeRef& location, const StateSide& side);

}  // namespace varn_revision::state
