#pragma once
// Which stores an opened repository works on, and how one process shares
// them: one immutable and one mutable store object per store folder while
// any context holds it (the local stores take an exclusive lock on their
// folder, so a second object over the same folder would wait for ever), and
// in-memory stores kept per engine folder for the life of the process.
//
// Every process-wide table is keyed by the canonical form of the folder
// (`canonical_key`), so "wc", "./wc", "/abs/wc" and a path through a
// symlinked parent all name one entry.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "varn_base/dirs.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/config/records.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/repository/context.hpp"
#include "varn_storage/local/mutable_store.hpp"

namespace varn_revision::repository {

using MutableStoreObject = varn_storage::local::MutableStoreInterface;

// The absolute, lexically normal path with every existing prefix resolved
// through its links.
std::filesystem::path canonical_key(const std::filesystem::path& path);

// How the stores at a root are opened. The default opens the local stores;
// tests wrap it to count or fail openings.
struct StoreOpeners {
    std::function<varn_base::Task<std::expected<ImmutableStore, EngineError>>(
        std::optional<std::filesystem::path> root, config::MaintenanceSettings settings, bool verify_write)>
        immutable;
    std::function<varn_base::Task<std::expected<MutableStoreObject, EngineError>>(
        std::optional<std::filesystem::path> root, ImmutableStore immutable)>
        mutable_store;
    // Resolves the shared store folder of a repository configuration; none
    // when it uses its own engine folder.
    std::function<varn_base::Task<std::expected<std::optional<std::filesystem::path>, EngineError>>(
        config::RepositoryConfig config)>
        shared_folder;

    static StoreOpeners local(varn_base::EnvLookup env = {});
};

// The immutable store of a repository: the shared store folder when its
// configuration names one, else the engine folder. A live store at that
// root is reused ("Reusing cached immutable store"); openings of one root
// run one at a time.
varn_base::Task<std::expected<ImmutableStore, EngineError>> open_immutable_store(config::MaintenanceSettings settings,
                                                                                  config::RepositoryConfig config,
                                                                                  std::filesystem::path engine_folder,
                                                                                  bool verify_write,
                                                                                  StoreOpeners openers);
// The mutable store over `immutable`, at the same choice of root. A
// repository configured for a shared store that still has a local mutable
// store is refused (nothing is touched) with the reclone message.
varn_base::Task<std::expected<MutableStoreObject, EngineError>> open_mutable_store(std::filesystem::path engine_folder,
                                                                                  ImmutableStore immutable,
                                                                                  config::RepositoryConfig config,
                                                                                  StoreOpeners openers);

using StorePair = std::pair<ImmutableStore, MutableStoreObject>;

// Fresh in-memory stores, cached nowhere.
varn_base::Task<std::expected<StorePair, EngineError>> create_in_memory_stores(StoreOpeners openers);
// The cached in-memory pair of an engine folder (both halves present), or
// none.
std::optional<StorePair> cached_in_memory_stores(const std::filesystem::path& engine_folder);
void cache_in_memory_stores(const std::filesystem::path& engine_folder, StorePair stores);
// The cached pair, logged as reused, else a fresh pair that is cached.
varn_base::Task<std::expected<StorePair, EngineError>> in_memory_stores(std::filesystem::path engine_folder,
                                                                        StoreOpeners openers);
// Cached in-memory stores otherwise live until the process ends; tests and
// long-running hosts may drop a folder's pair.
void drop_in_memory_stores(const std::filesystem::path& engine_folder);

// The live stores cached at a root, if any.
std::optional<ImmutableStore> cached_immutable_store(const std::filesystem::path& root);
std::optional<MutableStoreObject> cached_mutable_store(const std::filesystem::path& root);

inline constexpr std::string_view kRecloneMessage =
    "This repository has a local mutable store but is configured to use a shared store. Reclone the repository "
    "with `varn clone --use-shared-store` to use the shared mutable store.";

}  // namespace varn_revision::repository
