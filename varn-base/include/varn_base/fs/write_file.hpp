#pragma once
// Writing a buffer as a file's whole content: the one helper behind every
// "put these bytes in that file" step.
//
// - Never through a link: a symbolic link at the name is removed and a fresh
//   file created in its place (the link's target is never opened).
// - Never blocking on, or writing into, something that is not a regular
//   file: the open is non-blocking and a FIFO, socket or device there fails
//   with InvalidInput before anything is written or truncated.
// - The existing file keeps its inode (and so its mode and hard links); it is
//   truncated only once it is known to be a regular file.
// - `sync` flushes data and metadata (fsync) before the status is taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "varn_base/fs/fd.hpp"
#include "varn_base/fs/whole_io.hpp"
#include "varn_base/io_error.hpp"

namespace varn_base::fs {

// Opens `name` inside `dir` for reading and writing as write_file_at does
// (created when missing, a link replaced, only a regular file accepted,
// blocking I/O once open) without truncating it.
std::expected<Fd, IoError> open_regular_at(int dir, const char* name);
inline std::expected<Fd, IoError> open_regular(const std::filesystem::path& path) {
    return open_regular_at(AT_FDCWD, path.c_str());
}

// `name` inside the directory `dir` (a descriptor, e.g. from
// BeneathRoot::open_parent, or AT_FDCWD with a path). Returns the file's
// status after the write.
std::expected<struct stat, IoError> write_file_at(int dir, const char* name, std::span<const uint8_t> data, bool sync,
                                                  PwriteFn pwrite = nullptr);

inline std::expected<struct stat, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> data, bool sync,
                                                      PwriteFn pwrite = nullptr) {
    return write_file_at(AT_FDCWD, path.c_str(), data, sync, pwrite);
}

}  // namespace varn_base::fs
