#pragma once
// Shared stores and the user-wide configuration file.
//
// A shared store is one pair of local stores in a folder outside every
// working copy, used by all working copies of one remote. Its folder is
// <base>/"shared_store" (older: "global_store"), where the base folder is
// <shared_store_path>/<remote folder name> when the repository names a path,
// else the user-wide default for the remote. The store folder holds its
// record "shared_store.toml" (older: "global.toml", migrated when read).
// Registration of a remote's default base folder happens under the
// cross-process lock "config.toml.lock" beside the user-wide file.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varn_base/dirs.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/config/files.hpp"
#include "varn_revision/config/records.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/util/lock_file.hpp"

namespace varn_storage::maintenance {
struct StoreConfig;
}

namespace varn_revision::global {

using config::GlobalConfig;

// The text of a configuration file; none when it does not exist. Any other
// failure (unreadable, not UTF-8) fails with "failed to read config": a file
// that is there but unreadable must not be taken for an empty one, which a
// later save would then replace.
varn_base::Task<std::expected<std::optional<std::string>, EngineError>> read_config_text(std::filesystem::path path);
// The record of a configuration file (missing: the record without values;
// a read error: "failed to parse config").
template <class T>
varn_base::Task<std::expected<T, EngineError>> load_config(std::filesystem::path path) {
    auto text = co_await read_config_text(std::move(path));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return T{};
    auto record = T::from_toml(**text);
    if (!record) co_return std::unexpected(varn_error_set::foreign_error(std::move(record.error()), "failed to parse config"));
    co_return std::move(*record);
}
// Replaces the file with the record's text ("opening config file for save",
// "writing config file", "flushing config file").
template <class T>
varn_base::Task<std::expected<void, EngineError>> save_config(std::filesystem::path path, T record) {
    co_return co_await config::save_text_file(
        std::move(path), record.to_toml(),
        config::SaveMessages{"opening config file for save", "writing config file", "flushing config file"});
}

// The user-wide configuration as engine calls and clone load it.
inline varn_base::Task<std::expected<GlobalConfig, EngineError>> load_global_config(varn_base::EnvLookup env) {
    return GlobalConfig::load(std::move(env));
}

// Takes the lock of the user-wide file (blocking); "Failed acquiring lock {}".
std::expected<util::LockFile, EngineError> lock_config_file(const std::filesystem::path& path);

}  // namespace varn_revision::global

namespace varn_revision::shared_store {

using config::RepositoryConfig;
using config::SharedStoreConfig;
using Path = std::filesystem::path;

// Whether a store serving `store_url` may serve a repository of `repo_url`:
// their remote keys are equal. "No shared store remote URL" when the store
// has none (checked first), "No repository remote URL" when the repository
// has none.
std::expected<bool, EngineError> check_remote_url(const std::optional<std::string>& store_url,
                                                  const std::optional<std::string>& repo_url);

// The base folder of a repository's shared store. A remote URL that is
// missing or whose remote key is empty fails with "no remote url".
varn_base::Task<std::expected<Path, EngineError>> resolve_path(std::optional<std::string> shared_store_path,
                                                               std::optional<std::string> remote_url,
                                                               varn_base::EnvLookup env);
// The store folder under a base folder: "shared_store", else
// "global_store"; SharedStoreNotFound for base/"shared_store" otherwise.
std::expected<Path, EngineError> find_folder(const Path& base);

// The store folder a repository opened for an operation uses; none when its
// config asks for no shared store.
varn_base::Task<std::expected<std::optional<Path>, EngineError>> open_for_repository(RepositoryConfig config,
                                                                                    varn_base::EnvLookup env);

// What store creation reports to the running call (the event of a new
// store); empty: nothing.
using StoreCreated = std::function<void(const Path& store_folder)>;

// Makes sure the shared store a new repository asks for exists: reuses a
// store folder, moves an older store of the same remote from the parent
// folder into place, or creates a new one; then, when the base folder came
// from the user-wide configuration, registers it as the remote's default.
varn_base::Task<std::expected<void, EngineError>> ensure_for_repository(RepositoryConfig config,
                                                                       varn_base::EnvLookup env,
                                                                       StoreCreated on_created = {});

struct SharedStore {
    // Creates a shared store at `folder`: both stores and "shared_store.toml"
    // are built in a sibling temporary folder, which is then renamed into
    // place, so that a creation cut short never leaves a half-made store
    // folder behind. When `folder` has appeared meanwhile, it is kept and the
    // new one dropped.
    static varn_base::Task<std::expected<void, EngineError>> create(Path folder, std::optional<std::string> remote_url,
                                                                    StoreCreated on_created = {});
};

// The maintenance loops' settings for the numbers of `maintenance_settings`:
// a 0 limit runs no loop and a 0 delay takes the loop's default (a 0 pause
// would spin).
varn_storage::maintenance::StoreConfig loop_settings(const config::MaintenanceSettings& settings);

}  // namespace varn_revision::shared_store
