#pragma once
// Repository paths: '/'-separated, relative to the repository root, exactly as
// revision states store them (states are shared with clients on other
// platforms). The text and its Unicode lower-case form live once in a shared
// record; a path is two byte ranges into it, so cutting a path moves offsets
// and copying it takes a reference.
//
// Paths from outside (users, configuration, the platform) enter through
// `RepoPath::normalize_separators` or `RepoPath::from_user_path`. A path
// leaves for the disk only through `RepoPath::to_fs_path`, which refuses
// anything that would land outside the base directory.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn_revision/error.hpp"

namespace varn_revision::util {

class RepoPath;

// The owned, growable form in which new path text is assembled.
class PathBuilder {
public:
    static constexpr size_t kReserve = 256;

    PathBuilder() {
        text_.reserve(kReserve);
        lower_.reserve(kReserve);
    }
    // Takes two strings over as they are; `lower` must be the lower form of `text`.
    PathBuilder(std::string text, std::string lower) : text_(std::move(text)), lower_(std::move(lower)) {}

    // Appends one component (which may itself hold '/'); '/' goes between
    // components; an empty component changes nothing.
    PathBuilder& push(std::string_view component);
    // Removes the last component (everything when there is no '/').
    PathBuilder& pop();
    void clear() noexcept {
        text_.clear();
        lower_.clear();
    }
    // Pushes a name and turns the builder into a path.
    RepoPath push_name(std::string_view name) &&;

    std::string_view text() const noexcept { return text_; }
    std::string_view lower() const noexcept { return lower_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    friend class RepoPath;
    std::string text_;
    std::string lower_;
};

class RepoPath {
public:
    // The empty path (the repository root). Each call makes a fresh record.
    RepoPath();
    static RepoPath root() { return RepoPath(); }
    static RepoPath from_builder(PathBuilder&& builder);
    // Text that already is a repository path: no check, no normalisation.
    static RepoPath from_str(std::string_view text);

    // Text from a user, a configuration or the platform. Refuses a climb
    // ("..", "../x", also "..x") and drive-letter texts ("C:/x", "C:x");
    // drops leading '/', turns '\' into '/', folds "//" once from the left,
    // drops leading "./". Inner "." and ".." and a trailing '/' stay.
    static std::expected<RepoPath, PathError> normalize_separators(std::string_view text);
    static std::expected<PathBuilder, PathError> normalize_separators_builder(std::string_view text);

    // parent + '/' + name ('/' only when the parent is not the root). Nothing
    // is trimmed or checked; see `check_node_name` for names from outside.
    static RepoPath join(const RepoPath& parent, std::string_view name);
    static PathBuilder join_builder(const RepoPath& parent, std::string_view name);
    // Drops one trailing '/' of `a` and one leading '/' of `b`, then pushes both.
    static RepoPath join_normalized(std::string_view a, std::string_view b);
    static PathBuilder join_normalized_builder(std::string_view a, std::string_view b);

    // Maps a file-system path inside the working copy to its repository path.
    // The root test is made per component (a sibling "repository" is not
    // inside "repo") and is case-sensitive, as the Linux file system is. A
    // relative path resolves against `call_working_dir` when it is not empty,
    // else against the process's current directory.
    static std::expected<RepoPath, PathError> from_user_path(std::string_view root, std::string_view user_path,
                                                             std::string_view call_working_dir = {});
    static std::expected<PathBuilder, PathError> from_user_path_builder(std::string_view root,
                                                                        std::string_view user_path,
                                                                        std::string_view call_working_dir = {});

    std::string_view as_str() const;
    std::string_view lower_str() const;
    std::string to_string() const { return std::string(as_str()); }
    bool is_root() const noexcept { return text_start_ == text_end_; }

    // After the last '/'; the whole text without '/'; empty for the root and
    // for a text ending in '/'.
    std::string_view file_name() const;
    std::string_view file_name_lower() const;
    // Before the last '/'; none without '/'.
    std::optional<std::string_view> parent_str() const;

    // `base` joined with this path. Refused with `InvalidPath` when the path
    // could name something outside `base`: a ".." component, a leading '/',
    // or a NUL byte.
    std::expected<std::filesystem::path, PathError> to_fs_path(const std::filesystem::path& base) const;

    // Removes the last component (the root stays the root).
    RepoPath& pop();
    // Removes and returns the first component (a view into the shared text).
    std::string_view pop_first();

    RepoPath with_suffix(std::string_view suffix) const;
    PathBuilder into_builder() &&;

    // Equality and ordering: the text range byte for byte, unsigned, a proper
    // prefix first. The lower form never takes part.
    friend bool operator==(const RepoPath& a, const RepoPath& b) { return a.as_str() == b.as_str(); }
    friend std::strong_ordering operator<=>(const RepoPath& a, const RepoPath& b) {
        return a.as_str().compare(b.as_str()) <=> 0;
    }

    // `path` equals `prefix`, or continues it with '/'.
    static bool starts_with(std::string_view prefix, std::string_view path);
    // One path is the root, equal to, or an ancestor of the other.
    static bool overlaps(std::string_view a, std::string_view b);
    bool overlaps(const RepoPath& other) const { return overlaps(as_str(), other.as_str()); }

    // The smallest list covering the same subtrees, sorted; empty when any
    // path is the root (no restriction).
    static std::vector<RepoPath> reduce_to_roots(std::vector<RepoPath> paths);

private:
    // The shared record is one block: the two lengths (u64 each), then the
    // text, then its lower-case form. One allocation, one cache line to reach
    // the text when paths are compared.
    RepoPath(std::shared_ptr<const char[]> shared, uint64_t ts, uint64_t te, uint64_t ls, uint64_t le)
        : shared_(std::move(shared)), text_start_(ts), text_end_(te), lower_start_(ls), lower_end_(le) {}
    static RepoPath over(std::string_view text, std::string_view lower) { return over_parts({text}, {lower}); }
    // One block holding the concatenated text parts, then the lower parts.
    static RepoPath over_parts(std::initializer_list<std::string_view> text,
                               std::initializer_list<std::string_view> lower);
    friend class PathWalker;
    std::string_view shared_text() const noexcept;
    std::string_view shared_lower() const noexcept;

    std::shared_ptr<const char[]> shared_;
    uint64_t text_start_ = 0;
    uint64_t text_end_ = 0;
    uint64_t lower_start_ = 0;
    uint64_t lower_end_ = 0;
};

// A single node name as it arrives from outside (a revision state of another
// client, a user): refused with `InvalidPath` when joining it could leave
// its parent directory: empty, ".", "..", or holding '/', '\' or NUL.
std::expected<void, PathError> check_node_name(std::string_view name);

// Walks a list of paths so that every leading part of every path is visited
// once before the path, from the greatest path down to the smallest.
class PathWalker {
public:
    explicit PathWalker(std::vector<RepoPath> paths);
    std::optional<RepoPath> next();

private:
    std::vector<RepoPath> paths_;
    PathBuilder built_;
    PathBuilder last_;
    RepoPath current_;
    size_t position_ = 0;
};

// Where a path lies among root paths (comparisons on the texts, at '/').
struct Inside {
    size_t index = 0;
    std::string rest;
    friend bool operator==(const Inside&, const Inside&) = default;
};
struct Contains {
    std::vector<size_t> indices;
    friend bool operator==(const Contains&, const Contains&) = default;
};
using RootPlacement = std::variant<Inside, Contains>;
std::optional<RootPlacement> locate_path_in_roots(std::string_view path, const std::vector<std::string_view>& roots);

// File-system path text in one canonical '/'-separated form: verbatim and
// device prefixes dropped, '\' as '/', "." steps dropped, ".." steps resolved
// (a rooted path never climbs above its root). Never fails.
std::string normalize_fs_path(std::string text);

// An absolute path: `text` normalised, as it is when absolute, else joined to
// `base`, else to the process's current directory.
std::expected<std::filesystem::path, PathError> to_absolute_path(std::string_view text,
                                                                 const std::filesystem::path* base = nullptr);
// The same against the running call's working directory (empty: none, the
// process's current directory serves). The call context is passed in until
// the operation context exists.
std::expected<std::filesystem::path, PathError> to_absolute_path_in_call(std::string_view text,
                                                                         std::string_view call_working_dir);
// The same with the running call's working directory from its context.
std::expected<std::filesystem::path, PathError> to_absolute_path_in_call(std::string_view text);
// The running call's working directory; empty outside a call or when unset.
std::string call_working_directory();

// Orderings beside the path order.
// Sorts pairs by their key, by straight insertion, from `from` on; the
// elements before `from` are taken as sorted.
void insertion_sort_by_key(std::vector<std::pair<uint64_t, uint32_t>>& pairs, size_t from = 1);

}  // namespace varn_revision::util
