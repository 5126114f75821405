#pragma once
// File-system helpers of the working copy: finding the case in which a path
// is spelled on disk, deletion that repairs permissions once before it gives
// up, and renames that replace or unify. Each call blocks; async callers run them as blocking tasks.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn_base/io_error.hpp"
#include "varn_revision/util/log.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::util {

inline constexpr std::string_view kFsLogTarget = "varn_revision::util::fs";

// `find_path` below `root` with every component in the case the disk stores
// it (names compared by their full Unicode lower-case forms; an exact match
// wins). A component with several case variants is followed into each; the
// answer must be unique. Errors: the listing's I/O error; NotFound "Matching
// file not found"; Other "Ambiguous case variations for path <p>" (last
// component) or "Ambiguous case variations found for path <p>" (forks).
std::expected<std::string, varn_base::IoError> find_case_variation(const std::filesystem::path& root,
                                                                   const RepoPath& find_path, const LogHook& log = {});

// Removes the file, symbolic link or whole directory tree at `path`. A path
// that is gone (or cannot be queried) counts as removed. When the first
// attempt fails, permissions are repaired once and the removal retried:
// owner write (and search) bits on the directory tree, and the parent
// directory's write bit only when the parent lies inside `working_copy`
// (empty: never). Nothing is changed through a symbolic link.
std::expected<void, varn_base::IoError> delete_with_write_permissions(const std::filesystem::path& path,
                                                                      const std::filesystem::path& working_copy,
                                                                      const LogHook& log = {});

// The same for a file, link or empty directory only; a failed query other
// than not-found is logged.
std::expected<void, varn_base::IoError> delete_after_metadata_query(const std::filesystem::path& path,
                                                                    const std::filesystem::path& working_copy,
                                                                    const LogHook& log = {});

namespace detail {
// The repair step on its own: adds owner write to `path` (and owner write and
// search to every directory below it when `tree`), never through a link, and
// the parent's owner write bit when the parent lies inside `working_copy`.
void repair_write_permissions(const std::filesystem::path& path, bool tree, const std::filesystem::path& working_copy);
}  // namespace detail

}  // namespace varn_revision::util

namespace varn_revision::util::fs {

// Renames `from` onto `to`, replacing an existing target file. When the
// plain rename fails: a file on one side and a directory on the other is
// refused ("Unable to rename, file/directory mismatch"); two files are
// retried after removing the target, then copied and deleted (e.g. across
// devices); two directories are unified entry by entry, each moved with
// rename_path, and the emptied source directory is removed. Entries are
// judged by themselves (lstat): a link, even to a directory, counts as a file,
// so nothing is moved out of or into a linked folder.
std::expected<void, varn_base::IoError> rename_path(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// Whether `dir` lists an entry named exactly `name` (byte for byte, case
// counts). False also when the directory can't be listed.
bool has_exact_entry(const std::filesystem::path& dir, std::string_view name);

}  // namespace varn_revision::util::fs
