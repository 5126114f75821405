#include "varn_revision/path_arg.hpp"

namespace varn_revision {

std::expected<std::filesystem::path, PathError> PathArg::to_fs_path(const std::filesystem::path& base) const {
    if (auto* fs = std::get_if<const std::filesystem::path*>(&arg_)) return **fs;
    return std::get<const util::RepoPath*>(arg_)->to_fs_path(base);
}

}  // namespace varn_revision
