#pragma once
// Stepping through a link node: the context and revision state that hold
// the subtree below a link, which may lie in another repository or at
// another revision of the same one.
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/repository/context.hpp"
#include "varn_revision/state/state.hpp"

namespace varn_revision::repository {

struct LinkTarget {
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    uint32_t index = kNone;  // kNone: the link has no target
    Id16 repository{};
    varn_base::Hash revision;
};

using ContextState = std::pair<ContextHandle, std::shared_ptr<state::State>>;

// The given pair for no target, or for a target naming the given
// repository at the given state's own revision; otherwise the target
// repository's context (`remote`) and its state read there. Only a failed
// read fails.
varn_base::Task<std::expected<ContextState, EngineError>> resolve_link_target(LinkTarget target,
                                                                             ContextHandle context,
                                                                             std::shared_ptr<state::State> state);

// The state code's synchronous content reader over a context's immutable
// store (run it off the runtime's workers).
immutable::ContentReader content_reader(const RepositoryContext& context);

}  // namespace varn_revision::repository
