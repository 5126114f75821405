#pragma once
// Where the engine keeps user-wide state: the global data and configuration
// folders (under $VARN_GLOBAL_PATH, else the per-user folders), the global
// configuration file, and the folders of shared stores named after remotes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn_base/dirs.hpp"
#include "varn_error_set/error_set.hpp"

namespace varn_revision::global {

using Path = std::filesystem::path;
using Result = std::expected<Path, varn_error_set::TracedInternal>;

// The site of the module's own failures.
inline constexpr varn_error_set::Site kGlobalSite{"varn-revision/src/global", 20, 1};
inline constexpr varn_error_set::Site kCreateDirSite{"varn-revision/src/global", 26, 14};

// The global data folder ("data" under $VARN_GLOBAL_PATH, or the per-user
// local data folder), created when missing.
Result data_dir();
Result data_dir(const varn_base::EnvLookup& env);
// The same with "config" and the per-user local configuration folder.
Result config_dir();
Result config_dir(const varn_base::EnvLookup& env);
// The global configuration file; creates its folder but not the file.
Result config_file();
Result config_file(const varn_base::EnvLookup& env);

// Makes sure something exists at `path`, creating the folder and its parents.
std::expected<void, varn_error_set::TracedInternal> ensure_dir(const Path& path);

// A remote URL's key: trailing '/' removed, then the text after the first
// "://" if there is one.
std::string remote_url_key(std::string_view url);
// Replaces the characters a Windows file name cannot hold (and control
// characters) with '_'.
std::string sanitize_folder_name(std::string_view text);
// The folder name of a remote: its key, sanitized; a name made of dots only
// gets "_" appended (it would name the folder itself or its parent).
std::string shared_store_folder_name(std::string_view url);

// The default folder of a remote's shared store: by key if it exists, else
// by the whole URL (scheme kept) if that exists, else by key (not created).
Result default_shared_store_path(std::string_view url);
Result default_shared_store_path(std::string_view url, const varn_base::EnvLookup& env);

// A configured `path_to_store` made absolute against the call's working
// directory; "bad path" when that fails. (The lookup by remote is
// config::GlobalConfig::shared_store_path.)
Result resolve_store_path(std::string_view path_to_store);

}  // namespace varn_revision::global
