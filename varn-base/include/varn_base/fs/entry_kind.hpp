#pragma once
// What a directory entry is, from the mode of the entry itself (lstat, or
// fstatat with AT_SYMLINK_NOFOLLOW): only a regular file is a file and only a
// directory a directory. A symbolic link, FIFO, socket or device is neither,
// so nothing that reads or writes "a file" ever opens one by mistake.
#include <sys/types.h>

#include <cstdint>

namespace varn_base::fs {

enum class EntryKind : uint8_t { File, Directory, Symlink, Other };

EntryKind entry_kind(mode_t mode) noexcept;

}  // namespace varn_base::fs
