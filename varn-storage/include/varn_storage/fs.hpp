#pragma once
// File-system helpers of the storage layer.
#include <expected>
#include <filesystem>

#include "varn_base/io_error.hpp"

namespace varn_storage::fs {

// Moves `from` onto `to` with the operating system's rename, replacing an
// existing target file. (Paths need no long-path form on this platform.)
std::expected<void, varn_base::IoError> rename_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace varn_storage::fs
