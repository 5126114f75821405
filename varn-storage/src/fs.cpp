#include "varn_storage/fs.hpp"

#include <cstdio>

namespace varn_storage::fs {

std::expected<void, varn_base::IoError> rename_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(varn_base::IoError::last_os_error());
    return {};
}

}  // namespace varn_storage::fs
