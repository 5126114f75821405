#include "varn_revision/repository/link.hpp"

#include "varn_base/runtime.hpp"

namespace varn_revision::repository {

using varn_base::Task;

immutable::ContentReader content_reader(const RepositoryContext& context) {
    return immutable::content_reader(context.content_target(), read_options(context));
}

Task<std::expected<ContextState, EngineError>> resolve_link_target(LinkTarget target, ContextHandle context,
                                                                  std::shared_ptr<state::State> state) {
    if (target.index == LinkTarget::kNone) co_return ContextState(std::move(context), std::move(state));
    // The signature is only read when the repositories match.
    if (target.repository == context->repository_id && target.revision == state->signature())
        co_return ContextState(std::move(context), std::move(state));
    ContextHandle linked = co_await remote(std::move(context), target.repository);
    state.reset();
    auto job = varn_base::runtime::spawn_blocking(
        [reader = content_reader(*linked), revision = target.revision] {
            return state::State::read_state_data(reader, revision);
        });
    auto joined = co_await std::move(job);
    if (!joined) co_return std::unexpected(EngineError::internal("Task failure"));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    co_return ContextState(std::move(linked), std::move(**joined));
}

}  // namespace varn_revision::repository
