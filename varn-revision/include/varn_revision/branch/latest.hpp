#pragma once
// A branch's latest revision and its companions: "branch-head" (the
// latest), "branch-head-status" (the latest when it was stored as local
// work, zero when it is in step with the remote), "branch-head-history"
// (the hash of the newest 64-byte history node: revision, hash of the node
// before it) and "branch-last-sync". A branch head moves only through
// `store_branch_latest`.
#include <array>
#include <expected>

#include "varn_revision/branch/records.hpp"

namespace varn_revision::branch {

// One history node as stored (zero context): revision, then previous.
using HeadHistoryNode = std::array<uint8_t, 64>;
HeadHistoryNode encode_history_node(const Hash& revision, const Hash& previous);

// Stores the head, then the status (zero when `synced`), then, for a
// non-zero revision that differs from the newest history node's, a new node
// and the history record naming it. The three are separate writes (no
// lock); a failure part-way leaves what was written. Every failure is
// returned: a failed head store before anything else is written, a failed
// status store after the history step ran (a dropped one would leave local
// work looking pushed), "Failed to write branch latest history" for the
// node.
Task<std::expected<void, BranchError>> store_branch_latest(ContextHandle context, Id16 branch, Hash revision,
                                                           bool synced);

// The latest revision: zero for the zero id or for a branch that has
// metadata (locally or on the remote) but no head; `BranchNotFound` with the
// hex id when it has neither.
Task<std::expected<Hash, BranchError>> load_branch_latest(ContextHandle context, Id16 branch);

// True when the latest was stored as local work (status non-zero).
Task<std::expected<bool, BranchError>> load_branch_head_status(ContextHandle context, Id16 branch);

// Records the last synchronisation point; failures (even `WriteRequired`)
// are dropped.
Task<void> store_branch_last_sync(ContextHandle context, Id16 branch, Hash revision);

}  // namespace varn_revision::branch
