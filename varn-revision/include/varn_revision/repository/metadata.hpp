#pragma once
// A repository's descriptive record (name, description, default branch,
// creator, creation time). The record is content in the immutable store;
// the mutable store keeps its hash under "repository-metadata". A working
// copy that lacks the hash asks the remote once and keeps the answer when
// it may write.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/repository/context.hpp"

namespace varn_revision::repository {

struct RepositoryMetadata {
    std::string name;
    std::string description;
    Id16 default_branch{};
    std::string default_branch_name;
    std::string creator;
    uint64_t created = 0;
    friend bool operator==(const RepositoryMetadata&, const RepositoryMetadata&) = default;
};

// The record's hash: the local item, else the remote's answer (kept
// locally with write access). When neither has it, the local failure
// ("Failed to load repository metadata"); the remote's errors are dropped.
varn_base::Task<std::expected<varn_base::Hash, EngineError>> metadata(ContextHandle context);
// The record under `hash`: "Repository not found" when it cannot be read,
// "Failed to deserialize repository metadata" when an entry is missing or
// malformed.
varn_base::Task<std::expected<RepositoryMetadata, EngineError>> read_metadata_record(ContextHandle context,
                                                                                    varn_base::Hash hash);

}  // namespace varn_revision::repository

namespace varn_revision::branch {

// One parent of a new branch: its revision and the branch it lies on.
struct ParentPoint {
    varn_base::Hash revision;
    repository::Id16 branch{};
};

// A new branch whose first parent has no revision must name the default
// branch (or no branch) as that parent's branch: `Internal` "Invalid
// parent" otherwise, after an error-level log line.
varn_base::Task<std::expected<void, EngineError>> check_zero_parent(repository::ContextHandle context,
                                                                    std::vector<ParentPoint> parents);

}  // namespace varn_revision::branch
