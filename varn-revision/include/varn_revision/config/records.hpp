#pragma once
// The engine's configuration records and their TOML form:
//   RepositoryConfig   a working copy's .varn/config.toml
//   GlobalConfig       the user-wide config.toml
//   SharedStoreConfig  a shared store's shared_store.toml (older: global.toml)
//   LayerConfig        a working copy's layer.toml
//
// Every field is optional unless noted; absent stays apart from false, 0 and
// empty text. Older key names (global_store_to_use, use_global_store, ...)
// are read as the current field and never written. Reading and writing
// follow varn_base/toml (keys in byte order, exact refusal texts, fields
// written in declaration order).
#include <array>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/dirs.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_base/toml/read.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/util/lock_file.hpp"

namespace varn_revision::config {

namespace toml = varn_base::toml;

// Limits and timing of a local store's maintenance, write verification.
struct StoreConfig {
    std::optional<uint64_t> max_capacity;      // entries
    std::optional<uint64_t> eviction_delay;    // seconds
    std::optional<uint64_t> max_size;          // bytes
    std::optional<uint64_t> compaction_delay;  // seconds
    std::optional<bool> verify_write;
    static const toml::RecordInfo& toml_record();
    friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// File I/O options; only an explicit true switches one on.
struct FileConfig {
    std::optional<bool> direct_write;
    std::optional<bool> direct_io;
    std::optional<bool> flush_write;  // kept and written back; not applied
    static const toml::RecordInfo& toml_record();
    friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

struct SharedStoreToUseConfig {
    std::optional<bool> use_shared_store;          // older: use_global_store
    std::optional<std::string> shared_store_path;  // older: global_store_path
    static const toml::RecordInfo& toml_record();
    friend bool operator==(const SharedStoreToUseConfig&, const SharedStoreToUseConfig&) = default;
};

struct RepositoryConfig {
    std::optional<std::string> remote_url;
    std::optional<std::string> identity;
    std::optional<SharedStoreToUseConfig> shared_store_to_use;  // older: global_store_to_use
    std::optional<StoreConfig> store;
    std::optional<FileConfig> file;

    static toml::Result<RepositoryConfig> from_toml(std::string_view text);
    std::string to_toml() const;
    // Whether the repository keeps its stores in a shared store.
    bool uses_shared_store() const { return shared_store_to_use && shared_store_to_use->use_shared_store == true; }

    // Reads a config.toml. Only a missing file gives the all-absent record;
    // a file that cannot be read, is not UTF-8 or does not read as this
    // record fails with "Failed to load config file" (treating it as absent
    // would, for instance, open fresh local stores beside a shared store).
    static std::expected<RepositoryConfig, EngineError> load(const std::filesystem::path& path);
    // The config.toml of a working-copy root (see `engine_folder`).
    static std::expected<RepositoryConfig, EngineError> load_for_root(const std::filesystem::path& root);
    // Its `remote_url`; none when the read fails or there is none.
    static std::optional<std::string> remote_url_for_root(const std::filesystem::path& root);
    // Replaces the file with the record's text (temporary file, sync,
    // rename); every step fails with "Failed to save config file".
    static varn_base::Task<std::expected<void, EngineError>> save(std::filesystem::path path, RepositoryConfig config);

    static const toml::RecordInfo& toml_record();
    friend bool operator==(const RepositoryConfig&, const RepositoryConfig&) = default;
};

struct DefaultSharedStoreConfigValue {
    std::string path_to_store;  // required
    static const toml::RecordInfo& toml_record();
    friend bool operator==(const DefaultSharedStoreConfigValue&, const DefaultSharedStoreConfigValue&) = default;
};

struct GlobalConfig {
    // Remote URL key -> the base folder of that remote's shared store. A
    // missing table reads as the empty map; the empty map is written as the
    // bare header. Older key: default_global_stores.
    std::map<std::string, DefaultSharedStoreConfigValue, std::less<>> default_shared_stores;
    std::optional<bool> use_shared_store_automatically;  // older: use_global_store_automatically

    static toml::Result<GlobalConfig> from_toml(std::string_view text);
    std::string to_toml() const;

    // The user-wide file, read without a lock ("Loading global config").
    static varn_base::Task<std::expected<GlobalConfig, EngineError>> load(varn_base::EnvLookup env);
    // The user-wide file read under its cross-process lock (held until
    // `save_and_unlock`), keys normalised to the remote-key form; on a clash
    // the entry whose key already has that form wins, else the first in byte
    // order.
    struct ForUpdate;
    static varn_base::Task<std::expected<ForUpdate, EngineError>> load_for_update(varn_base::EnvLookup env);
    // Sets the remote's default base folder ("bad path" when it is not text).
    std::expected<void, EngineError> set_default_shared_store(std::string_view remote_url,
                                                              const std::filesystem::path& base);
    // Writes the record and releases the lock, whatever the write gave.
    static varn_base::Task<std::expected<void, EngineError>> save_and_unlock(GlobalConfig config, util::LockFile lock,
                                                                            varn_base::EnvLookup env);
    // The base folder of a remote's shared store: the configured one (looked
    // up by the URL's remote key, resolved against the call's working
    // directory; "bad path" when that fails), else the default location in the
    // global data folder.
    std::expected<std::filesystem::path, EngineError> shared_store_path(std::string_view remote_url,
                                                                       const varn_base::EnvLookup& env) const;

    static const toml::RecordInfo& toml_record();
    friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

struct SharedStoreConfig {
    std::optional<std::string> remote_url;
    std::optional<StoreConfig> store_config;

    static toml::Result<SharedStoreConfig> from_toml(std::string_view text);
    std::string to_toml() const;

    // The record of a store folder: "shared_store.toml", else the older
    // "global.toml", which is then saved as "shared_store.toml" and deleted;
    // neither: SharedStoreNotFound for the folder.
    static varn_base::Task<std::expected<SharedStoreConfig, EngineError>> load(std::filesystem::path folder);

    static const toml::RecordInfo& toml_record();
    friend bool operator==(const SharedStoreConfig&, const SharedStoreConfig&) = default;
};

struct Layer {
    std::string target_path;
    std::string source_path;
    std::array<uint8_t, 16> repository{};
    std::optional<std::string> metadata;
    varn_base::Hash current;
    varn_base::Hash staged;  // all zero: nothing staged

    static const toml::RecordInfo& toml_record();
    friend bool operator==(const Layer&, const Layer&) = default;
};

struct LayerConfig {
    std::vector<Layer> layers;  // required

    static toml::Result<LayerConfig> from_toml(std::string_view text);
    std::string to_toml() const;

    static const toml::RecordInfo& toml_record();
    friend bool operator==(const LayerConfig&, const LayerConfig&) = default;
};

struct GlobalConfig::ForUpdate {
    GlobalConfig config;
    util::LockFile lock;
};

// The engine folder of a working-copy root: ".wyv" when that is a folder
// (links followed), else ".varn".
std::filesystem::path engine_folder(const std::filesystem::path& root);

// The settings a new shared store records and runs its maintenance with.
StoreConfig default_shared_store_settings();

// The numbers a repository's store maintenance gets from its `store` table:
// without a table 2,000,000 entries, 30 s, 10 GiB and 50 s; with a table its
// values, 0 for each key it lacks.
struct MaintenanceSettings {
    uint64_t max_capacity = 0;
    uint64_t eviction_delay_secs = 0;
    uint64_t max_size = 0;
    uint64_t compaction_delay_secs = 0;
    bool verify_write = false;
    friend bool operator==(const MaintenanceSettings&, const MaintenanceSettings&) = default;
};
MaintenanceSettings maintenance_settings(const std::optional<StoreConfig>& store);

}  // namespace varn_revision::config

namespace varn_revision::repository {
using config::maintenance_settings;
}
