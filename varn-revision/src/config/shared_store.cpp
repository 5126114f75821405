// Shared stores, the user-wide configuration and the registration of a
// remote's default shared store.
#include "varn_revision/config/shared_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/global.hpp"
#include "varn_revision/util/fs.hpp"
#include "varn_revision/util/path.hpp"
#include "varn_storage/fs_util.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/mutable_store.hpp"
#include "varn_storage/maintenance.hpp"

namespace varn_revision {

namespace {

using varn_base::IoError;
using varn_base::IoErrorKind;
using varn_error_set::foreign_error;
using varn_error_set::forward;

template <class T>
using EResult = std::expected<T, EngineError>;

// Something answers a metadata query at `path` (a file or a folder).
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return !ec;
}

IoError job_failed() { return IoError::custom(IoErrorKind::Other, "background task failed"); }

EngineError internal(std::string_view message) { return EngineError::internal(message); }

}  // namespace

// ---------------------------------------------------------------- the user-wide file

namespace global {

varn_base::Task<std::expected<std::optional<std::string>, EngineError>> read_config_text(std::filesystem::path path) {
    auto job = varn_base::runtime::spawn_blocking([path = std::move(path)] { return config::read_text_file(path); });
    auto joined = co_await std::move(job);
    if (!joined) co_return std::unexpected(foreign_error(job_failed(), "failed to read config"));
    if (!*joined) co_return std::unexpected(foreign_error(std::move(joined->error()), "failed to read config"));
    co_return std::move(**joined);
}

std::expected<util::LockFile, EngineError> lock_config_file(const std::filesystem::path& path) {
    auto lock = util::acquire_file_lock(path);
    if (!lock)
        return std::unexpected(EngineError(varn_error_set::TracedInternal::internal(
            fmt::format("Failed acquiring lock {}", lock.error().to_string()), kGlobalSite)));
    return std::move(*lock);
}

}  // namespace global

namespace config {

varn_base::Task<std::expected<GlobalConfig, EngineError>> GlobalConfig::load(varn_base::EnvLookup env) {
    auto path = global::config_file(env);
    if (!path) co_return std::unexpected(EngineError(std::move(path.error())));
    auto loaded = co_await global::load_config<GlobalConfig>(std::move(*path));
    co_return forward(std::move(loaded), "Loading global config");
}

varn_base::Task<std::expected<GlobalConfig::ForUpdate, EngineError>> GlobalConfig::load_for_update(
    varn_base::EnvLookup env) {
    auto path = global::config_file(env);
    if (!path) co_return std::unexpected(EngineError(std::move(path.error())));
    auto job = varn_base::runtime::spawn_blocking([p = *path] { return global::lock_config_file(p); });
    auto joined = co_await std::move(job);
    if (!joined) {
        EngineError e(foreign_error(job_failed(), "Failed to acquire file lock"));
        co_return std::unexpected(std::move(e).context("Loading global config"));
    }
    if (!*joined) {
        EngineError e = std::move(joined->error()).context("Failed to acquire file lock");
        co_return std::unexpected(std::move(e).context("Loading global config"));
    }
    util::LockFile lock = std::move(**joined);
    auto loaded = co_await global::load_config<GlobalConfig>(std::move(*path));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Loading global config"));
    // Keys in remote-key form. An entry already filed under its key form
    // wins a clash: it is the one lookups have been finding.
    std::map<std::string, DefaultSharedStoreConfigValue, std::less<>> normalised;
    for (auto& [key, value] : loaded->default_shared_stores)
        if (global::remote_url_key(key) == key) normalised.emplace(key, value);
    for (auto& [key, value] : loaded->default_shared_stores)
        normalised.try_emplace(global::remote_url_key(key), std::move(value));
    loaded->default_shared_stores = std::move(normalised);
    co_return ForUpdate{std::move(*loaded), std::move(lock)};
}

std::expected<void, EngineError> GlobalConfig::set_default_shared_store(std::string_view remote_url,
                                                                        const std::filesystem::path& base) {
    if (!varn_base::is_valid_utf8(base.native())) return std::unexpected(internal("bad path"));
    default_shared_stores.insert_or_assign(global::remote_url_key(remote_url), DefaultSharedStoreConfigValue{base.native()});
    return {};
}

varn_base::Task<std::expected<void, EngineError>> GlobalConfig::save_and_unlock(GlobalConfig config,
                                                                               util::LockFile lock,
                                                                               varn_base::EnvLookup env) {
    auto path = global::config_file(env);
    if (!path) co_return std::unexpected(EngineError(std::move(path.error())));
    auto saved = co_await global::save_config(std::move(*path), std::move(config));
    lock.release();
    co_return forward(std::move(saved), "saving global config");
}

std::expected<std::filesystem::path, EngineError> GlobalConfig::shared_store_path(std::string_view remote_url,
                                                                                 const varn_base::EnvLookup& env) const {
    auto it = default_shared_stores.find(global::remote_url_key(remote_url));
    auto path = it == default_shared_stores.end() ? global::default_shared_store_path(remote_url, env)
                                                  : global::resolve_store_path(it->second.path_to_store);
    if (!path) return std::unexpected(EngineError(std::move(path.error())));
    return std::move(*path);
}

// ---------------------------------------------------------------- a store's record

varn_base::Task<std::expected<SharedStoreConfig, EngineError>> SharedStoreConfig::load(std::filesystem::path folder) {
    const auto current = folder / "shared_store.toml";
    const auto legacy = folder / "global.toml";
    if (path_exists(current)) {
        auto loaded = co_await global::load_config<SharedStoreConfig>(current);
        co_return forward(std::move(loaded), "Loading shared store config");
    }
    if (!path_exists(legacy))
        co_return std::unexpected(EngineError(varn_error_set::error(kind::SharedStoreNotFound{folder.native()})));
    auto loaded = co_await global::load_config<SharedStoreConfig>(legacy);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Loading legacy shared store config"));
    auto saved = co_await global::save_config(current, *loaded);
    if (!saved) co_return std::unexpected(std::move(saved.error()).context("migrating global config"));
    auto job = varn_base::runtime::spawn_blocking([legacy] { return util::delete_after_metadata_query(legacy, {}); });
    auto deleted = co_await std::move(job);
    if (!deleted)
        co_return std::unexpected(foreign_error(job_failed(), "removing redundant legacy global config"));
    if (!*deleted)
        co_return std::unexpected(foreign_error(std::move(deleted->error()), "removing redundant legacy global config"));
    co_return std::move(*loaded);
}

}  // namespace config

// ---------------------------------------------------------------- finding a store

namespace shared_store {

std::expected<bool, EngineError> check_remote_url(const std::optional<std::string>& store_url,
                                                  const std::optional<std::string>& repo_url) {
    if (!store_url) return std::unexpected(internal("No shared store remote URL"));
    if (!repo_url) return std::unexpected(internal("No repository remote URL"));
    return global::remote_url_key(*store_url) == global::remote_url_key(*repo_url);
}

varn_base::Task<std::expected<Path, EngineError>> resolve_path(std::optional<std::string> shared_store_path,
                                                               std::optional<std::string> remote_url,
                                                               varn_base::EnvLookup env) {
    // An empty remote key would name the parent folder itself.
    const bool no_remote = !remote_url || global::remote_url_key(*remote_url).empty();
    if (shared_store_path) {
        auto resolved = util::to_absolute_path_in_call(*shared_store_path);
        if (!resolved) co_return forward(std::move(resolved), "resolving shared store path");
        if (no_remote) co_return std::unexpected(internal("no remote url"));
        co_return *resolved / global::shared_store_folder_name(*remote_url);
    }
    auto config = co_await config::GlobalConfig::load(env);
    if (!config) co_return std::unexpected(std::move(config.error()).context("loading global config"));
    if (no_remote) co_return std::unexpected(internal("no remote url"));
    auto path = config->shared_store_path(*remote_url, env);
    co_return forward(std::move(path), "getting shared store path");
}

std::expected<Path, EngineError> find_folder(const Path& base) {
    if (path_exists(base / "shared_store")) return base / "shared_store";
    if (path_exists(base / "global_store")) return base / "global_store";
    return std::unexpected(EngineError(varn_error_set::error(kind::SharedStoreNotFound{(base / "shared_store").native()})));
}

varn_base::Task<std::expected<std::optional<Path>, EngineError>> open_for_repository(RepositoryConfig config,
                                                                                    varn_base::EnvLookup env) {
    if (!config.uses_shared_store()) co_return std::optional<Path>();
    auto base = co_await resolve_path(config.shared_store_to_use->shared_store_path, config.remote_url, env);
    if (!base) co_return std::unexpected(std::move(base.error()));
    auto folder = find_folder(*base);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto record = co_await SharedStoreConfig::load(*folder);
    if (!record)
        co_return std::unexpected(EngineError(varn_error_set::error(kind::SharedStoreNotFound{folder->native()})));
    auto match = check_remote_url(record->remote_url, config.remote_url);
    if (!match) co_return std::unexpected(std::move(match.error()));
    if (!*match)
        co_return std::unexpected(internal(fmt::format(
            "Loading the shared store for a repo with remote url \"{}\" but the shared store had the remote url \"{}\"",
            *config.remote_url, *record->remote_url)));
    co_return std::optional<Path>(std::move(*folder));
}

// ---------------------------------------------------------------- creating a store

varn_storage::maintenance::StoreConfig loop_settings(const config::MaintenanceSettings& s) {
    varn_storage::maintenance::StoreConfig out;
    if (s.max_capacity != 0) out.max_capacity = s.max_capacity;
    if (s.max_size != 0) out.max_size = s.max_size;
    if (s.eviction_delay_secs != 0) out.eviction_delay = std::chrono::seconds(s.eviction_delay_secs);
    if (s.compaction_delay_secs != 0) out.compaction_delay = std::chrono::seconds(s.compaction_delay_secs);
    return out;
}

namespace {

enum class BuildStep { Folder, Immutable, Mutable };
struct BuildFailure {
    BuildStep step;
    std::string text;
};

// Creates both stores in `root` and closes them again.
std::expected<void, BuildFailure> build_stores(const Path& root, const config::StoreConfig& settings) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(BuildFailure{BuildStep::Folder, IoError::from_error_code(ec).to_string()});
    auto options = varn_storage::local::repository_store_options(root, false);
    options.delayed_write_back = false;  // the folder is renamed right after
    auto immutable = varn_storage::local::LocalImmutableStore::open_for_repository(settings.max_capacity,
                                                                                 settings.max_size, options, false);
    if (!immutable) return std::unexpected(BuildFailure{BuildStep::Immutable, immutable.error().to_string()});
    varn_storage::local::MutableStoreOptions mutable_options;
    mutable_options.root = root;
    mutable_options.write_back_delay_secs = 0;
    mutable_options.default_level = 1;
    mutable_options.entry_limit = 1000;
    auto mutable_store = varn_storage::local::LocalMutableStore::open(mutable_options);
    if (!mutable_store) return std::unexpected(BuildFailure{BuildStep::Mutable, mutable_store.error().to_string()});
    return {};
}

// Moves the finished store into place; false when `target` already exists
// (the new store is then removed and the existing one kept).
std::expected<bool, IoError> move_into_place(const Path& built, const Path& target) {
    if (::rename(built.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (err == EEXIST || err == ENOTEMPTY) {
            (void)varn_storage::fs_util::remove_all(built);
            return false;
        }
        IoError e = IoError::from_errno(err);
        (void)varn_storage::fs_util::remove_all(built);
        return std::unexpected(std::move(e));
    }
    if (auto ok = varn_storage::fs_util::sync_dir(target.parent_path()); !ok) return std::unexpected(std::move(ok.error()));
    return true;
}

}  // namespace

varn_base::Task<std::expected<void, EngineError>> SharedStore::create(Path folder, std::optional<std::string> remote_url,
                                                                     StoreCreated on_created) {
    varn_base::log::emit(4, "varn_revision::shared_store",
                         fmt::format("Creating new shared store for remote {} in shared store at {}",
                                     remote_url.value_or(""), varn_base::lossy_utf8(folder.native())));
    const config::StoreConfig settings = config::default_shared_store_settings();
    SharedStoreConfig record{remote_url, settings};
    static std::atomic<uint64_t> counter{0};
    const Path built = folder.parent_path() / fmt::format(".{}-{}-{}.tmp", folder.filename().native(), ::getpid(),
                                                          counter.fetch_add(1));

    auto job = varn_base::runtime::spawn_blocking([built, settings] { return build_stores(built, settings); });
    auto stores = co_await std::move(job);
    if (!stores) co_return std::unexpected(foreign_error(job_failed(), "creating immutable store"));
    if (!*stores) {
        BuildFailure& f = stores->error();
        (void)varn_storage::fs_util::remove_all(built);
        co_return std::unexpected(foreign_error(IoError::custom(IoErrorKind::Other, std::move(f.text)),
                                                f.step == BuildStep::Mutable ? "creating mutable store"
                                                                             : "creating immutable store"));
    }
    auto saved = co_await global::save_config(built / "shared_store.toml", record);
    if (!saved) {
        (void)varn_storage::fs_util::remove_all(built);
        co_return std::unexpected(std::move(saved.error()).context("saving shared store config"));
    }
    auto move = varn_base::runtime::spawn_blocking([built, folder] { return move_into_place(built, folder); });
    auto moved = co_await std::move(move);
    if (!moved) co_return std::unexpected(foreign_error(job_failed(), "saving shared store config"));
    if (!*moved) co_return std::unexpected(foreign_error(std::move(moved->error()), "saving shared store config"));
    if (**moved && on_created) on_created(folder);
    co_return std::expected<void, EngineError>{};
}

varn_base::Task<std::expected<void, EngineError>> ensure_for_repository(RepositoryConfig config,
                                                                       varn_base::EnvLookup env,
                                                                       StoreCreated on_created) {
    if (!config.uses_shared_store()) co_return std::expected<void, EngineError>{};
    const std::optional<std::string> explicit_path = config.shared_store_to_use->shared_store_path;
    auto base = co_await resolve_path(explicit_path, config.remote_url, env);
    if (!base) co_return std::unexpected(std::move(base.error()));
    const Path r = *base;
    if (find_folder(r)) co_return std::expected<void, EngineError>{};
    const Path target = r / "shared_store";

    bool moved = false;
    const Path parent = r.parent_path();
    if (!parent.empty() && parent != r) {
        if (auto older = find_folder(parent)) {
            auto record = co_await SharedStoreConfig::load(*older);
            const SharedStoreConfig found = record ? std::move(*record) : SharedStoreConfig{};
            auto same = check_remote_url(found.remote_url, config.remote_url);
            if (same && *same) {
                auto mkdir = varn_base::runtime::spawn_blocking([r]() -> std::expected<void, IoError> {
                    std::error_code ec;
                    std::filesystem::create_directories(r, ec);
                    if (ec) return std::unexpected(IoError::from_error_code(ec));
                    return {};
                });
                auto made = co_await std::move(mkdir);
                const std::string made_message =
                    fmt::format("creating shared store directory {}", varn_base::lossy_utf8(r.native()));
                if (!made) co_return std::unexpected(foreign_error(job_failed(), made_message));
                if (!*made) co_return std::unexpected(foreign_error(std::move(made->error()), made_message));
                auto rename = varn_base::runtime::spawn_blocking([from = *older, target]() -> std::expected<void, IoError> {
                    if (::rename(from.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last_os_error());
                    return {};
                });
                auto renamed = co_await std::move(rename);
                const std::string move_message =
                    fmt::format("migrating legacy shared store {} to {}", varn_base::lossy_utf8(older->native()),
                                varn_base::lossy_utf8(target.native()));
                if (!renamed) co_return std::unexpected(foreign_error(job_failed(), move_message));
                if (!*renamed) co_return std::unexpected(foreign_error(std::move(renamed->error()), move_message));
                moved = true;
            }
        }
    }
    if (!moved) {
        auto created = co_await SharedStore::create(target, config.remote_url, std::move(on_created));
        if (!created) co_return std::unexpected(std::move(created.error()));
    }

    if (explicit_path || !config.remote_url || !varn_base::is_valid_utf8(r.native()))
        co_return std::expected<void, EngineError>{};
    auto update = co_await config::GlobalConfig::load_for_update(env);
    if (!update) co_return std::unexpected(std::move(update.error()).context("loading global config"));
    if (auto set = update->config.set_default_shared_store(*config.remote_url, r); !set)
        co_return std::unexpected(std::move(set.error()).context("setting default shared store path"));
    auto saved = co_await config::GlobalConfig::save_and_unlock(std::move(update->config), std::move(update->lock), env);
    if (!saved) co_return std::unexpected(std::move(saved.error()).context("saving global config"));
    co_return std::expected<void, EngineError>{};
}

}  // namespace shared_store

}  // namespace varn_revision
