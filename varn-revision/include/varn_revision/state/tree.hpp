#pragma once
// Finding nodes in a state's tree: children by id and by name hash, an
// iteration over a directory's children, paths resolved to nodes, and the
// crossing of link nodes into the states of linked repositories.
//
// Every walk along a child chain checks each child against the directory it
// came from and stops a chain that loops (`node::check_parent`). Lookups by
// name compare the 64-bit name hash only and never read a name table.
//
// Link crossings are bounded: a link whose target is again a link, around a
// cycle of states, ends in an error instead of recursing forever.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_revision/error.hpp"
#include "varn_revision/filter/filter.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::state {

// What the tree operations need of an opened repository: its 16-byte
// context, its immutable store (through the content seam) and its path
// filter. Shared by reference; `for_context` derives the handle of a linked
// repository, sharing the stores and the filter.
struct StateRepository {
    Id16 context{};
    ContentReader reader;
    // The repository's inclusion/exclusion filter; none excludes nothing.
    std::shared_ptr<const filter::Filter> filter;
    // Receives the exclusions the filter reports (the call's event stream).
    std::function<void(filter::FilterExcludeEvent&&)> send_exclude;

    static std::shared_ptr<const StateRepository> for_context(const std::shared_ptr<const StateRepository>& from,
                                                              const Id16& context);
    // Whether the filter excludes `path` under `mask` (reported when it does).
    bool excludes(const util::RepoPath& path, bool is_dir, uint16_t mask) const;
};

// How many link crossings one lookup may make before it gives up.
inline constexpr uint32_t kMaxLinkCrossings = 64;

// A node inside a particular stored state: the id, the context of the
// repository holding it and the signature of that repository's state.
struct NodeRef {
    uint32_t node = node::INVALID;
    Id16 repository{};
    varn_base::Hash signature;
    // The reference of a path that did not resolve.
    static NodeRef invalid() { return NodeRef{}; }
    // The state holding the node: none for the invalid reference, `state`
    // when the reference names it, else the referenced state read through a
    // handle for its repository.
    static std::expected<std::optional<StateHandle>, EngineError> load_state(const NodeRef& ref,
                                                                             const StateHandle& state,
                                                                             const RepositoryHandle& repository);
    friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// An iteration over one directory's children in chain order, each checked
// against the directory. Keeps the block of the last child while the next
// lies in the same block.
class NodeEntries {
public:
    // Nothing for `node::INVALID`; otherwise the node is read and the block
    // of its first child loaded (either failure is returned).
    static std::expected<NodeEntries, EngineError> start(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint32_t node);
    // Nothing more when the chain ended; an error for a broken chain or a
    // block that cannot be loaded. After the end it keeps answering nothing.
    std::expected<std::optional<std::pair<uint32_t, node::Node>>, EngineError> next();

private:
    friend class ChildCursor;
    NodeEntries(StateHandle state, RepositoryHandle repository, uint32_t directory, uint32_t first)
        : state_(std::move(state)), repository_(std::move(repository)), next_(first), check_(directory) {}
    StateHandle state_;
    RepositoryHandle repository_;
    uint32_t next_ = 0;
    std::shared_ptr<NodeBlockHandle> block_;
    uint64_t block_number_ = 0;
    node::ChildWalkCheck check_;
};

// One listed child: its name hash and id.
struct ChildEntry {
    uint64_t name_hash = 0;
    uint32_t node = 0;
    friend bool operator==(const ChildEntry&, const ChildEntry&) = default;
};

// A node's children as (name hash, id) pairs, with the repository and the
// state those ids belong to (a linked one when a link was followed).
struct ResolvedChildren {
    std::vector<ChildEntry> entries;
    RepositoryHandle repository;
    StateHandle state;
};

// The children of a directory with their records and names, in chain order.
// A child whose name cannot be read is skipped with a warning.
class ChildCursor {
public:
    struct Child {
        uint32_t id = 0;
        node::Node record;
        std::string name;
    };
    // For `node::INVALID` an iteration that yields nothing; otherwise the
    // node is read (an error is returned) and its chain followed.
    static std::expected<ChildCursor, EngineError> start(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint32_t node);
    std::expected<std::optional<Child>, EngineError> next();

private:
    explicit ChildCursor(NodeEntries entries) : entries_(std::move(entries)) {}
    NodeEntries entries_;
};

namespace tree {

// The repository handle and state a link node leads to.
struct Crossing {
    RepositoryHandle repository;
    StateHandle state;
};
std::expected<Crossing, EngineError> cross_link(const RepositoryHandle& repository, const node::Node& link);

}  // namespace tree

}  // namespace varn_revision::state
