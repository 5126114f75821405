#include "varn_revision/global.hpp"

#include <cstdlib>
#include <system_error>

#include "varn_base/io_error.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::global {
namespace {

using varn_error_set::TracedInternal;

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// `leaf` is "data" or "config".
Result global_dir(const varn_base::EnvLookup& env, const char* leaf) {
    Path dir;
    if (auto base = env("VARN_GLOBAL_PATH"); base && varn_base::is_valid_utf8(*base)) {
        dir = Path(*base) / leaf;
    } else {
        auto dirs = varn_base::project_dirs_from(env);
        if (!dirs) return std::unexpected(TracedInternal::internal("project directory not found", kGlobalSite));
        dir = std::string_view(leaf) == "data" ? dirs->data_local_dir : dirs->config_local_dir;
    }
    if (auto ok = ensure_dir(dir); !ok) return std::unexpected(std::move(ok).error());
    return dir;
}

bool path_exists(const Path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return !ec;
}

std::string_view trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

}  // namespace

std::expected<void, TracedInternal> ensure_dir(const Path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec) return {};
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(TracedInternal::from_foreign(
            varn_base::IoError::from_error_code(ec),
            fmt::format("creating global config dir {}", varn_base::display(path)), kCreateDirSite));
    }
    return {};
}

Result data_dir(const varn_base::EnvLookup& env) { return global_dir(env, "data"); }
Result data_dir() { return data_dir(process_env); }
Result config_dir(const varn_base::EnvLookup& env) { return global_dir(env, "config"); }
Result config_dir() { return config_dir(process_env); }

Result config_file(const varn_base::EnvLookup& env) {
    auto dir = config_dir(env);
    if (!dir) return dir;
    return *dir / "config.toml";
}
Result config_file() { return config_file(process_env); }

std::string remote_url_key(std::string_view url) {
    url = trim_trailing_slashes(url);
    if (auto at = url.find("://"); at != std::string_view::npos) return std::string(url.substr(at + 3));
    return std::string(url);
}

std::string sanitize_folder_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool bad = c < 0x20 || c == 0x7f || ch == '"' || ch == '*' || ch == '/' || ch == ':' || ch == '<' ||
                   ch == '>' || ch == '?' || ch == '\\' || ch == '|';
        out.push_back(bad ? '_' : ch);
    }
    return out;
}

std::string shared_store_folder_name(std::string_view url) {
    std::string name = sanitize_folder_name(remote_url_key(url));
    if (!name.empty() && name.find_first_not_of('.') == std::string::npos) name.push_back('_');
    return name;
}

Result default_shared_store_path(std::string_view url, const varn_base::EnvLookup& env) {
    auto data = data_dir(env);
    if (!data) return data;
    Path by_key = *data / shared_store_folder_name(url);
    if (path_exists(by_key)) return by_key;
    Path by_url = *data / sanitize_folder_name(trim_trailing_slashes(url));
    if (path_exists(by_url)) return by_url;
    return by_key;
}
Result default_shared_store_path(std::string_view url) { return default_shared_store_path(url, process_env); }

Result resolve_store_path(std::string_view path_to_store) {
    auto resolved = util::to_absolute_path_in_call(path_to_store);
    if (!resolved) return std::unexpected(TracedInternal::internal("bad path", kGlobalSite));
    return *resolved;
}

}  // namespace varn_revision::global
