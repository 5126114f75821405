#pragma once
// The per-node steps shared by the discard walks (in-thread and tasked).
#include <memory>

#include "varn_revision/state/discard.hpp"

namespace varn_revision::state::discard_detail {

struct Pending {
    uint32_t id;
    node::Node record;
    std::shared_ptr<NodeBlockHandle> block;  // held until the node is discarded
};

// The node's record, with its block held.
std::expected<Pending, EngineError> load(const StateHandle& state, const RepositoryHandle& repository, uint32_t id);

// Reports the node to the hook, releases its slot on request and counts it.
void discard_one(const StateHandle& state, const DiscardHook& hook, const Pending& p, bool release_slots,
                 DiscardCounts& counts);

// A directory's children in chain order, each checked against it; the
// first broken link or unreadable block is returned.
std::expected<std::vector<uint32_t>, EngineError> checked_children(const StateHandle& state,
                                                                   const RepositoryHandle& repository,
                                                                   const Pending& dir);

}  // namespace varn_revision::state::discard_detail
