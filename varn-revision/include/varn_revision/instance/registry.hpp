#pragma once
// The working copies of a repository on this machine. Each one (an
// instance) is registered in the repository's mutable store under
// "instance-metadata" with a record naming its folder, so that a working
// copy that lost its `instance` file gets its id back, the working copies
// sharing a store can be listed, and those whose folder is gone can be
// pruned (which frees their anchors).
//
// This folder owns the registry and the `instance` file; it never touches
// anchors other than clearing those of a pruned instance.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/repository/context.hpp"

namespace varn_revision::instance {

using repository::ContextHandle;
using repository::Id16;

struct InstanceEntry {
    std::string path;   // empty when the record has none
    InstanceId id;      // zero when "instance-id" does not decode
    uint64_t created = 0;
    friend bool operator==(const InstanceEntry&, const InstanceEntry&) = default;
};

// The instance record stored under `hash`, decoded leniently.
varn_base::Task<std::expected<InstanceEntry, EngineError>> read_metadata(ContextHandle context, varn_base::Hash hash);
// Every registered instance with a readable record and a non-zero id, in
// the store's order ("failed to list instances").
varn_base::Task<std::expected<std::vector<InstanceEntry>, EngineError>> list(ContextHandle context);
// The registered instance whose normalised path equals `working_path`'s,
// byte for byte (letter case counts); none when the listing fails.
varn_base::Task<std::optional<InstanceId>> find_by_path(ContextHandle context, std::filesystem::path working_path);

// The id of a working copy that has none: the registered one of its path,
// else a new one; written to `id_file` ("Failed to write local repository
// state: failed to write instance ID").
varn_base::Task<std::expected<InstanceId, EngineError>> settle_id(ContextHandle context,
                                                                 std::filesystem::path working_path,
                                                                 std::filesystem::path id_file);
// The 16 id bytes into `path` (create, truncate, one write), on the
// blocking pool.
varn_base::Task<std::expected<void, varn_base::IoError>> store_id_file(std::filesystem::path path, InstanceId id);

// Writes the instance's record and stores its hash ("instance-metadata");
// needs write access. `created_ms` is the registration time.
varn_base::Task<std::expected<void, EngineError>> register_instance(ContextHandle context, InstanceId id,
                                                                   std::filesystem::path working_path,
                                                                   uint64_t created_ms);
// Registers the context's instance unless it is registered already; a
// failure is logged as a warning ("Failed to register instance: {}") and
// otherwise dropped.
varn_base::Task<void> ensure_registered(ContextHandle context, uint64_t now_ms);

// The name of a branch by id, best effort (empty when unknown).
using BranchName = std::function<varn_base::Task<std::string>(ContextHandle, Id16)>;

struct CurrentInfo {
    Id16 branch{};
    std::string branch_name;
    varn_base::Hash revision;
};
// An instance's branch, branch name and current anchor; every part best
// effort.
varn_base::Task<CurrentInfo> current_info(ContextHandle context, InstanceId id, BranchName branch_name);

// How the prune asks whether a registered folder is gone: stale only when
// the path answers ENOENT or ENOTDIR; any other answer keeps the entry.
using FolderGone = std::function<bool(const std::string& path)>;
bool folder_gone(const std::string& path);

// Clears every registered instance whose folder is gone (its record and its
// three anchors), reports each as a `repositoryInstance` event and flushes
// the stores when it cleared anything. Needs write access once it meets a
// stale entry. Returns how many were pruned.
varn_base::Task<std::expected<uint32_t, EngineError>> prune_stale(ContextHandle context, BranchName branch_name = {},
                                                                  FolderGone gone = &folder_gone);

}  // namespace varn_revision::instance
