#pragma once
// Carrying local dirty marks onto a new base: when sync or a branch switch
// moves the current anchor, the paths the old staged state marks dirty are
// marked dirty again on top of the new current state. Staged changes do not
// travel; the old staged state is left in the store, only the anchor stops
// naming it.
//
// The dirty paths come from `State::collect_dirty_paths` (staged nodes
// included); the anchors and the dirty marking belong to other layers and are
// passed in (`RebaseServices`).
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

struct RebaseServices {
    // The staged anchor; none when nothing is staged.
    std::function<std::expected<std::optional<varn_base::Hash>, EngineError>()> load_staged_anchor;
    // Stores the all-zero staged anchor.
    std::function<std::expected<void, EngineError>()> clear_staged_anchor;
    // Marks the paths dirty on the current state, storing the new staged
    // state and its anchor.
    std::function<std::expected<void, EngineError>(std::vector<util::RepoPath>)> mark_paths_dirty;
};

// Re-applies the old staged state's dirty marks after the current anchor
// moved to `new_current`. Nothing happens when no staged anchor can be
// loaded, none is set, or it names `new_current`. The dirty paths are
// collected before the anchor is cleared, so a failed collection leaves the
// anchor (and the marks it leads to) in place; a failed marking is "Failed
// to apply dirty paths during staged rebase" with the anchor cleared.
std::expected<void, EngineError> staged_rebase(const RepositoryHandle& repository,
                                               const varn_base::Hash& new_current, const RebaseServices& services);

}  // namespace varn_revision::state
