#include "varn_revision/state/rebase.hpp"

namespace varn_revision::state {

std::expected<void, EngineError> staged_rebase(const RepositoryHandle& repository,
                                               const varn_base::Hash& new_current, const RebaseServices& services) {
    auto anchor = services.load_staged_anchor();
    if (!anchor || !*anchor || (*anchor)->is_zero()) return {};
    if (**anchor == new_current) return {};
    auto staged = State::read_state_data(repository->reader, **anchor);
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto dirty = State::any_child_dirty(*staged, repository, 0);
    if (!dirty) return std::unexpected(std::move(dirty.error()));
    std::vector<util::RepoPath> paths;
    if (*dirty) {
        auto collected =
            State::collect_dirty_paths(*staged, repository, 0, util::RepoPath::root(), paths, false);
        if (!collected) return std::unexpected(std::move(collected.error()));
    }
    // A failure to clear is not fatal: the marking below stores a new anchor.
    (void)services.clear_staged_anchor();
    if (paths.empty()) return {};
    auto marked = services.mark_paths_dirty(std::move(paths));
    if (!marked)
        return std::unexpected(EngineError(
            varn_error_set::foreign_error(std::move(marked.error()), "Failed to apply dirty paths during staged rebase")));
    return {};
}

}  // namespace varn_revision::state
