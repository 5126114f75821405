#include "varn_revision/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "varn_base/fs/beneath.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/util/lower.hpp"

namespace varn_revision::util {
namespace {

using varn_base::IoError;
using varn_base::IoErrorKind;

std::string shown(const std::filesystem::path& p) { return varn_base::lossy_utf8(p.native()); }

using varn_base::fs::BeneathRoot;

// Where a path sits for the opener: below the working copy when it lies
// there (then every component is resolved from the working-copy root and no
// link on the way is followed), else below its own parent folder.
struct Located {
    BeneathRoot root;
    std::string rel;
    bool inside = false;
};

std::expected<Located, IoError> locate(const std::filesystem::path& path, const std::filesystem::path& working_copy) {
    if (!working_copy.empty()) {
        if (auto root = BeneathRoot::open(working_copy)) {
            if (auto rel = root->relative(path); rel && !rel->empty())
                return Located{std::move(*root), std::move(*rel), true};
        }
    }
    auto p = path.lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    if (!p.has_filename() || p.filename() == "..")
        return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "path names no entry"));
    auto parent = p.parent_path();
    auto root = BeneathRoot::open(parent.empty() ? std::filesystem::path(".") : parent);
    if (!root) return std::unexpected(root.error());
    return Located{std::move(*root), p.filename().native(), false};
}

std::string parent_of(std::string_view rel) {
    auto cut = rel.rfind('/');
    return cut == std::string_view::npos ? std::string() : std::string(rel.substr(0, cut));
}

std::string child_of(std::string_view rel, std::string_view name) {
    std::string out(rel);
    if (!out.empty()) out.push_back('/');
    out.append(name);
    return out;
}

std::string shown_at(const BeneathRoot& root, std::string_view rel) {
    return rel.empty() ? shown(root.path()) : shown(root.path() / rel);
}

// Candidates of one component: the exact match alone, or every name whose
// lower-case form equals the component's.
std::expected<std::vector<std::string>, IoError> list_for(const BeneathRoot& root, std::string_view dir,
                                                          std::string_view component,
                                                          const std::string& component_lower) {
    std::vector<std::string> candidates;
    auto listed = root.list(dir, [&](std::string_view raw) {
        std::string name = varn_base::lossy_utf8(raw);
        if (name == component) {
            candidates.assign(1, std::string(raw));
            return false;
        }
        if (to_lower(name) == component_lower) candidates.emplace_back(raw);
        return true;
    });
    if (!listed) return std::unexpected(listed.error());
    return candidates;
}

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

// Adds `bits` to the entry's mode; a link (or a link on the way) is left alone.
void add_mode_bits(const BeneathRoot& root, std::string_view rel, mode_t bits) {
    auto st = root.lstat(rel);
    if (!st || S_ISLNK(st->st_mode)) return;
    if ((st->st_mode & bits) != bits) (void)root.chmod(rel, (st->st_mode & 07777) | bits);
}

std::expected<void, IoError> remove_once(const Located& at, bool dir, bool tree) {
    if (dir && tree) return at.root.remove_tree(at.rel);
    return dir ? at.root.rmdir(at.rel) : at.root.unlink(at.rel);
}

std::expected<void, IoError> delete_impl(const std::filesystem::path& path, const std::filesystem::path& working_copy,
                                         const LogHook& log, bool tree) {
    auto query_failed = [&](int err) {
        if (!tree && !is_not_found(err))
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Delete metadata query failed for {}: {}", shown(path),
                                   IoError::from_errno(err).to_string());
            });
        return std::expected<void, IoError>{};
    };
    auto at = locate(path, working_copy);
    if (!at) return query_failed(at.error().raw_os_error() ? at.error().raw_os_error() : EINVAL);
    // Reached through a link on the way, the path is not in the working
    // copy: nothing there to delete.
    auto parent = at->root.open_parent(at->rel);
    if (!parent) return query_failed(parent.error().raw_os_error() ? parent.error().raw_os_error() : EINVAL);
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, 0) != 0) return query_failed(errno);
    struct stat lst;
    bool is_link = ::fstatat(parent->dir.get(), parent->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISLNK(lst.st_mode);
    bool dir = S_ISDIR(st.st_mode) && !is_link;
    const char* what = dir ? "directory" : "file";

    auto first = remove_once(*at, dir, tree);
    if (first || first.error().kind() == IoErrorKind::NotFound) return {};
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Error deleting {} {}: {} - retry after setting write permission", what, shown(path),
                           first.error().to_string());
    });
    detail::repair_write_permissions(path, dir && tree, working_copy);
    auto second = remove_once(*at, dir, tree);
    if (second || second.error().kind() == IoErrorKind::NotFound) return {};
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Error deleting {} with write permissions {}: {}", what, shown(path),
                           second.error().to_string());
    });
    return std::unexpected(second.error());
}

std::expected<std::string, varn_base::IoError> find_case_variation_at(const BeneathRoot& root, std::string base,
                                                                      const RepoPath& find_path, const LogHook& log);

}  // namespace

namespace detail {

void repair_write_permissions(const std::filesystem::path& path, bool tree, const std::filesystem::path& working_copy) {
    auto at = locate(path, working_copy);
    if (!at) return;
    const BeneathRoot& root = at->root;
    auto st = root.lstat(at->rel);
    if (!st || S_ISLNK(st->st_mode)) {
        // A link itself has no permissions to repair; only its parent might.
    } else if (S_ISDIR(st->st_mode)) {
        constexpr mode_t kDirBits = S_IWUSR | S_IXUSR | S_IRUSR;
        add_mode_bits(root, at->rel, kDirBits);
        if (tree) {
            // Folders of this tree only: a linked folder is neither changed nor entered.
            std::vector<std::string> pending{at->rel};
            while (!pending.empty()) {
                std::string dir = std::move(pending.back());
                pending.pop_back();
                std::vector<std::string> names;
                (void)root.list(dir, [&](std::string_view n) {
                    names.emplace_back(n);
                    return true;
                });
                for (const auto& n : names) {
                    std::string child = child_of(dir, n);
                    auto cst = root.lstat(child);
                    if (!cst || !S_ISDIR(cst->st_mode)) continue;
                    add_mode_bits(root, child, kDirBits);
                    pending.push_back(std::move(child));
                }
            }
        }
    } else {
        add_mode_bits(root, at->rel, S_IWUSR);
    }
    if (at->inside) add_mode_bits(root, parent_of(at->rel), S_IWUSR | S_IXUSR);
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
    auto opened = BeneathRoot::open(root);
    if (!opened) return std::unexpected(opened.error());
    return find_case_variation_at(*opened, std::string(), find_path, log);
}

namespace {

// Below `base` (relative to the working-copy root); every folder is listed
// through the opener, so a linked folder on the way is never entered.
std::expected<std::string, varn_base::IoError> find_case_variation_at(const BeneathRoot& root, std::string base,
                                                                      const RepoPath& find_path, const LogHook& log) {
    const std::string base_shown = base;
    std::string current = std::move(base);
    PathBuilder result;
    RepoPath rest = find_path;
    while (!rest.is_root()) {
        std::string component(rest.pop_first());
        std::string component_lower = to_lower(component);
        auto listed = list_for(root, current, component, component_lower);
        if (!listed) return std::unexpected(listed.error());
        auto& candidates = *listed;
        if (candidates.empty()) {
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Found NO case variation for file {} in path {}", component, shown_at(root, current));
            });
            return std::unexpected(IoError::simple(IoErrorKind::NotFound, "Matching file not found"));
        }
        // An exact match is logged by nobody; a case-insensitive one is.
        if (candidates.size() == 1) {
            if (candidates[0] != component)
                log.log(LogLevel::Debug, kFsLogTarget, [&] {
                    return fmt::format("Found case variations for file {} in path {}: {}", component, shown_at(root, current),
                                       varn_base::lossy_utf8(candidates[0]));
                });
            current = child_of(current, candidates[0]);
            result.push(varn_base::lossy_utf8(candidates[0]));
            continue;
        }
        log.log(LogLevel::Debug, kFsLogTarget, [&] {
            std::string m = fmt::format("Found case variations for file {} in path {}:", component, shown_at(root, current));
            for (const auto& c : candidates) m.append("\n  ").append(varn_base::lossy_utf8(c));
            return m;
        });
        if (rest.is_root()) {
            log.log(LogLevel::Debug, kFsLogTarget,
                    [&] { return fmt::format("Found ambiguous path case variations for {}", find_path.as_str()); });
            return std::unexpected(IoError::custom(
                IoErrorKind::Other, fmt::format("Ambiguous case variations for path {}", find_path.as_str())));
        }
        std::string fork_base = current;
        bool found = false;
        for (const auto& candidate : candidates) {
            std::string candidate_dir = child_of(fork_base, candidate);
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Fork case variation check for {} in {}", rest.as_str(), shown_at(root, candidate_dir));
            });
            auto nested = find_case_variation_at(root, candidate_dir, rest, log);
            if (!nested) {
                log.log(LogLevel::Debug, kFsLogTarget, [&] {
                    return fmt::format("Fork found NO case variation for {} in {}", rest.as_str(),
                                       shown_at(root, candidate_dir));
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
            current = child_of(candidate_dir, *nested);
            result.push(varn_base::lossy_utf8(candidate)).push(*nested);
            log.log(LogLevel::Debug, kFsLogTarget, [&] {
                return fmt::format("Fork found case variation {} for {} in {}", *nested, rest.as_str(),
                                   shown_at(root, candidate_dir));
            });
        }
        if (!found) return std::unexpected(IoError::simple(IoErrorKind::NotFound, "Matching file not found"));
        break;
    }
    log.log(LogLevel::Debug, kFsLogTarget, [&] {
        return fmt::format("Found full path case variation {} for path {} in path {}", result.text(),
                           find_path.as_str(), shown_at(root, base_shown));
    });
    return std::string(result.text());
}

}  // namespace

}  // namespace varn_revision::util
