#pragma once
// Per-user folders of the engine, the release of whole-file locks and the
// engine's version text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varn_base {

inline constexpr std::string_view kQualifier = "com";
inline constexpr std::string_view kOrganization = "Kavolin Games";
inline constexpr std::string_view kApplication = "varn";

struct ProjectDirs {
    std::filesystem::path config_dir;        // <config base>/Kavolin Games/varn/config
    std::filesystem::path data_dir;          // <data base>/Kavolin Games/varn/data
    std::filesystem::path cache_dir;         // <cache base>/Kavolin Games/varn/cache
    std::filesystem::path data_local_dir;    // <data base>/Kavolin Games/varn/data
    std::filesystem::path config_local_dir;  // <config base>/Kavolin Games/varn/config
};

// Reads one environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The folder set, from the XDG base directories ($XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_CACHE_HOME, each only when absolute) falling back to
// ~/.config, ~/.local/share and ~/.cache. None when no home folder can be
// found. Creates nothing.
std::optional<ProjectDirs> project_dirs();
std::optional<ProjectDirs> project_dirs_from(const EnvLookup& env);

namespace fs {
// Releases the whole-file lock held through `fd`. The outcome is not looked at:
// releasing where no lock is held returns quietly.
void unlock_file(int fd) noexcept;
}  // namespace fs

// The engine's version text, built once and shared.
const std::string& version();

}  // namespace varn_base
