#pragma once
// A path argument given either as a file-system path or as a repository path.
#include <expected>
#include <filesystem>
#include <variant>

#include "varn_revision/error.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision {

class PathArg {
public:
    PathArg(const std::filesystem::path& fs_path) : arg_(&fs_path) {}  // NOLINT: implicit by design
    PathArg(const util::RepoPath& repo_path) : arg_(&repo_path) {}     // NOLINT: implicit by design

    // A file-system path as it is (the base is not used); a repository path
    // joined onto `base`, refused when it would name something outside it.
    std::expected<std::filesystem::path, PathError> to_fs_path(const std::filesystem::path& base) const;

private:
    std::variant<const std::filesystem::path*, const util::RepoPath*> arg_;
};

}  // namespace varn_revision
