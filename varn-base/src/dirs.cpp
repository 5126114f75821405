#include "varn_base/dirs.hpp"

#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace varn_base {
namespace {

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::filesystem::path xdg_base(const EnvLookup& env, const char* var, const std::filesystem::path& fallback) {
    if (auto v = env(var); v && !v->empty()) {
        std::filesystem::path p(*v);
        if (p.is_absolute()) return p;
    }
    return fallback;
}

}  // namespace

std::optional<ProjectDirs> project_dirs_from(const EnvLookup& env) {
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    auto config = xdg_base(env, "XDG_CONFIG_HOME", *home / ".config") / kOrganization / kApplication;
    auto data = xdg_base(env, "XDG_DATA_HOME", *home / ".local" / "share") / kOrganization / kApplication;
    auto cache = xdg_base(env, "XDG_CACHE_HOME", *home / ".cache") / kOrganization / kApplication;
    return ProjectDirs{
        .config_dir = config / "config",
        .data_dir = data / "data",
        .cache_dir = cache / "cache",
        .data_local_dir = data / "data",
        .config_local_dir = config / "config",
    };
}

std::optional<ProjectDirs> project_dirs() { return project_dirs_from(process_env); }

namespace fs {
void unlock_file(int fd) noexcept { (void)::flock(fd, LOCK_UN); }
}  // namespace fs

const std::string& version() {
    static const std::string text = "0.8.6-nightly+0";
    return text;
}

}  // namespace varn_base
