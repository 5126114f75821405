#include "varn_revision/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "varn_base/text.hpp"
#include "varn_revision/util/lower.hpp"

namespace varn_revision::util {
namespace {

using varn_base::IoError;
using varn_base::IoErrorKind;

std::string shown(const std::filesystem::path& p) { return varn_base::lossy_utf8(p.native()); }

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Candidates of one component: the exact match alone, or every name whose
// lower-case form equals the component's.
std::expected<std::vector<std::string>, IoError> list_for(const std::filesystem::path& dir, std::string_view component,
                                                          const std::string& component_lower) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return std::unexpected(IoError::last_os_error());
    std::vector<std::string> candidates;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(IoError::last_os_error());
            break;
        }
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = varn_base::lossy_utf8(raw);
        if (name == component) return std::vector<std::string>{std::string(raw)};
        if (to_lower(name) == component_lower) candidates.emplace_back(raw);
    }
    return candidates;
}

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

// Opens without following a final link; -1 when the path is a link or gone.
int open_no_follow(const std::filesystem::path& p, struct stat& st) {
    int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void add_mode_bits(const std::filesystem::path& p, mode_t bits) {
    struct stat st;
    int fd = open_no_follow(p, st);
    if (fd < 0) return;
    if ((st.st_mode & bits) != bits) {
        // Through the descriptor's own entry: the inode just opened, never a link.
        std::string self = fmt::format("/proc/self/fd/{}", fd);
        (void)::chmod(self.c_str(), (st.st_mode & 07777) | bits);
    }
    ::close(fd);
}

bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    if (root.empty()) return false;
    std::error_code ec;
    auto cp = std::filesystem::weakly_canonical(p, ec);
    if (ec) return false;
    auto cr = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    return RepoPath::starts_with(cr.native(), cp.native()) || (cr == "/" && cp.native().starts_with('/'));
}

std::expected<void, IoError> remove_once(const std::filesystem::path& path, bool dir, bool tree) {
    if (dir && tree) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return std::unexpected(IoError::from_error_code(ec));
        return {};
    }
    int rc = dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> delete_impl(const std::filesystem::path& path, const std::filesystem::path& working_copy,
                                         const LogHook& log, bool tree) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (!tree && !is_not_found(err))
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Delete metadata query failed for {}: {}", shown(path),
                                   IoError::from_errno(err).to_string());
            });
        return {};
    }
    struct stat lst;
    bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    bool dir = S_ISDIR(st.st_mode) && !is_link;
    const char* what = dir ? "directory" : "file";

    auto first = remove_once(path, dir, tree);
    if (first || first.error().kind() == IoErrorKind::NotFound) return {};
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Error deleting {} {}: {} - retry after setting write permission", what, shown(path),
                           first.error().to_string());
    });
    detail::repair_write_permissions(path, dir && tree, working_copy);
    auto second = remove_once(path, dir, tree);
    if (second || second.error().kind() == IoErrorKind::NotFound) return {};
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Error deleting {} with write permissions {}: {}", what, shown(path),
                           second.error().to_string());
    });
    return std::unexpected(second.error());
}

}  // namespace

namespace detail {

void repair_write_permissions(const std::filesystem::path& path, bool tree, const std::filesystem::path& working_copy) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        // A link itself has no permissions to repair; only its parent might.
    } else if (S_ISDIR(st.st_mode)) {
        add_mode_bits(path, S_IWUSR | S_IXUSR | S_IRUSR);
        if (tree) {
            std::error_code ec;
            // Not following links: only directories of this tree are touched.
            for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code sec;
                if (it->is_directory(sec) && !it->is_symlink(sec))
                    add_mode_bits(it->path(), S_IWUSR | S_IXUSR | S_IRUSR);
            }
        }
    } else {
        add_mode_bits(path, S_IWUSR);
    }
    auto parent = path.parent_path();
    if (!parent.empty() && inside(parent, working_copy)) add_mode_bits(parent, S_IWUSR | S_IXUSR);
}

}  // namespace detail

std::expected<void, varn_base::IoError> delete_with_write_permissions(const std::filesystem::path& path,
                                                                      const std::filesystem::path& working_copy,
                                                                      const LogHook& log) {
    return delete_impl(path, working_copy, log, true);
}

std::expected<void, varn_base::IoError> delete_after_metadata_query(const std::filesystem::path& path,
                                                                    const std::filesystem::path& working_copy,
                                                                    const LogHook& log) {
    return delete_impl(path, working_copy, log, false);
}

std::expected<std::string, varn_base::IoError> find_case_variation(const std::filesystem::path& root,
                                                                   const RepoPath& find_path, const LogHook& log) {
    std::filesystem::path current = root;
    PathBuilder result;
    RepoPath rest = find_path;
    while (!rest.is_root()) {
        std::string component(rest.pop_first());
        std::string component_lower = to_lower(component);
        auto listed = list_for(current, component, component_lower);
        if (!listed) return std::unexpected(listed.error());
        auto& candidates = *listed;
        if (candidates.empty()) {
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Found NO case variation for file {} in path {}", component, shown(current));
            });
            return std::unexpected(IoError::simple(IoErrorKind::NotFound, "Matching file not found"));
        }
        // An exact match is logged by nobody; a case-insensitive one is.
        if (candidates.size() == 1) {
            if (candidates[0] != component)
                log.log(LogLevel::Debug, kFsLogTarget, [&] {
                    return fmt::format("Found case variations for file {} in path {}: {}", component, shown(current),
                                       varn_base::lossy_utf8(candidates[0]));
                });
            current /= candidates[0];
            result.push(varn_base::lossy_utf8(candidates[0]));
            continue;
        }
        log.log(LogLevel::Debug, kFsLogTarget, [&] {
            std::string m = fmt::format("Found case variations for file {} in path {}:", component, shown(current));
            for (const auto& c : candidates) m.append("\n  ").append(varn_base::lossy_utf8(c));
            return m;
        });
        if (rest.is_root()) {
            log.log(LogLevel::Debug, kFsLogTarget,
                    [&] { return fmt::format("Found ambiguous path case variations for {}", find_path.as_str()); });
            return std::unexpected(IoError::custom(
                IoErrorKind::Other, fmt::format("Ambiguous case variations for path {}", find_path.as_str())));
        }
        std::filesystem::path fork_base = current;
        bool found = false;
        for (const auto& candidate : candidates) {
            std::filesystem::path candidate_dir = fork_base / candidate;
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Fork case variation check for {} in {}", rest.as_str(), shown(candidate_dir));
            });
            auto nested = find_case_variation(candidate_dir, rest, log);
            if (!nested) {
                log.log(LogLevel::Debug, kFsLogTarget, [&] {
                    return fmt::format("Fork found NO case variation for {} in {}", rest.as_str(),
                                       shown(candidate_dir));
                });
                continue;
            }
            if (found) {
                log.log(LogLevel::Debug, kFsLogTarget,
                        [&] { return fmt::format("Found ambiguous path case variations for {}", find_path.as_str()); });
                return std::unexpected(
                    IoError::custom(IoErrorKind::Other,
                                    fmt::format("Ambiguous case variations found for path {}", find_path.as_str())));
            }
            found = true;
            current = candidate_dir / *nested;
            result.push(varn_base::lossy_utf8(candidate)).push(*nested);
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Fork found case variation {} for {} in {}", *nested, rest.as_str(),
                                   shown(candidate_dir));
            });
        }
        if (!found) return std::unexpected(IoError::simple(IoErrorKind::NotFound, "Matching file not found"));
        break;
    }
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Found full path case variation {} for path {} in path {}", result.text(),
                           find_path.as_str(), shown(root));
    });
    return std::string(result.text());
}

}  // namespace varn_revision::util
