#include <unordered_set>

#include "varn_revision/runtime.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

namespace {

bool has_all(uint16_t flags, uint16_t mask) noexcept { return (flags & mask) == mask; }

// One directory whose children are being listed.
struct DirtyLevel {
    uint32_t directory;
    NodeEntries children;
    util::RepoPath path;
};

}  // namespace

std::expected<void, EngineError> State::collect_dirty_paths(const StateHandle& state,
                                                            const RepositoryHandle& repository, uint32_t node,
                                                            const util::RepoPath& path,
                                                            std::vector<util::RepoPath>& out, bool skip_staged) {
    auto start = state->node(repository->reader, node);
    if (!start) return std::unexpected(std::move(start.error()));
    if (start->flags & (NodeFlags::File | NodeFlags::Link)) return {};
    const auto call = runtime::try_execution_context();
    const bool force = call && call->globals.force != 0;

    std::vector<DirtyLevel> stack;
    // Directories being listed: a damaged tree that places a directory below
    // itself would otherwise be walked without end.
    std::unordered_set<uint32_t> open;
    auto first = NodeEntries::start(state, repository, node);
    if (!first) return std::unexpected(std::move(first.error()));
    stack.push_back({node, std::move(*first), path});
    open.insert(node);
    while (!stack.empty()) {
        auto child = stack.back().children.next();
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) {
            open.erase(stack.back().directory);
            stack.pop_back();
            continue;
        }
        const auto [id, record] = **child;
        // A clean node has nothing dirty below it, and its name is never read.
        if (!(record.flags & NodeFlags::Dirty)) continue;
        auto name = State::node_name(state, repository, id);
        if (!name) return std::unexpected(std::move(name.error()));
        util::RepoPath child_path = util::RepoPath::join(stack.back().path, *name);
        const bool is_dir = (record.flags & (NodeFlags::File | NodeFlags::Link)) == 0;
        if (!force && repository->excludes(child_path, is_dir, 0x3)) continue;
        if ((record.flags & NodeFlags::ActionBits) && !(skip_staged && (record.flags & NodeFlags::Staged)))
            out.push_back(child_path);
        if (!is_dir || has_all(record.flags, NodeFlags::DirtyDelete) || has_all(record.flags, NodeFlags::DirtyMove))
            continue;
        if (open.contains(id))
            return varn_error_set::fail(varn_error_set::kind::InvalidNodeHierarchy{id, stack.back().directory, id});
        auto below = NodeEntries::start(state, repository, id);
        if (!below) return std::unexpected(std::move(below.error()));
        open.insert(id);
        stack.push_back({id, std::move(*below), std::move(child_path)});
    }
    return {};
}

}  // namespace varn_revision::state
