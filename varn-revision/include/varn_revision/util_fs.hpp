#pragma once
// File-system helpers of the revision engine's working-copy code.
#include <expected>
#include <filesystem>
#include <string_view>

#include "varn_base/io_error.hpp"

namespace varn_revision::util::fs {

// Renames `from` onto `to`, replacing an existing target file. When the
// plain rename fails: a file on one side and a directory on the other is
// refused ("Unable to rename, file/directory mismatch"); two files are
// retried after removing the target, then copied and deleted (e.g. across
// devices); two directories are unified entry by entry, each moved with
// rename_path, and the emptied source directory is removed.
std::expected<void, varn_base::IoError> rename_path(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// Whether `dir` lists an entry named exactly `name` (byte for byte, case
// counts). False also when the directory can't be listed.
bool has_exact_entry(const std::filesystem::path& dir, std::string_view name);

}  // namespace varn_revision::util::fs
