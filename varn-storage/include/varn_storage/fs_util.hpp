#pragma once
// Blocking file steps of the local stores: whole-buffer positional I/O,
// crash-safe replacement of small files, folder syncs and the store lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "varn_base/fs/fd.hpp"
#include "varn_base/fs/whole_io.hpp"
#include "varn_base/io_error.hpp"

namespace varn_storage::fs_util {

using IoResult = std::expected<void, varn_base::IoError>;

using Fd = varn_base::fs::Fd;

std::expected<Fd, varn_base::IoError> open_file(const std::filesystem::path& path, int flags, int mode = 0644);

// Opens a store file that must be a regular file: a symbolic link is not
// followed, a FIFO or device never blocks the open, and anything but a
// regular file fails with InvalidData (a file someone replaced is damage,
// not something to read from or wait on). NotFound as `open_file`.
std::expected<Fd, varn_base::IoError> open_regular(const std::filesystem::path& path, int flags = 0, int mode = 0644);

// Whole-buffer transfers (interrupted calls retried, a call that moves
// nothing fails with WriteZero or UnexpectedEof).
using varn_base::fs::pwrite_all;
using varn_base::fs::read_exact;
using varn_base::fs::write_all;

IoResult sync_file(int fd);
// Makes the entries of a folder (renames, new names) durable.
IoResult sync_dir(const std::filesystem::path& dir);
// Creates `dir` and any missing parents; returns the folders whose entries
// changed (the parent of each folder created), which a caller syncs before a
// file inside the new folders must outlive a power cut.
std::expected<std::vector<std::filesystem::path>, varn_base::IoError> create_dirs(const std::filesystem::path& dir);
// The same, syncing those folders at once.
IoResult create_dirs_durable(const std::filesystem::path& dir);

// Writes `data` to `path` + ".tmp", then renames it over `path`: a crash at
// any instant leaves the old or the new file, never a short one. `durable`
// adds the file sync before the rename and the folder sync after it.
IoResult replace_file(const std::filesystem::path& path, std::span<const uint8_t> data, bool durable);

// Removes a file; a missing file counts as removed.
IoResult remove_file(const std::filesystem::path& path);

// Removes a file or a folder tree; a missing path is success.
IoResult remove_all(const std::filesystem::path& path);

// Takes the exclusive lock of `dir`/"lock" (creating the file), waiting
// while another handle holds it, in this process or another (flock belongs
// to the open file description).
std::expected<Fd, varn_base::IoError> lock_directory(const std::filesystem::path& dir);

}  // namespace varn_storage::fs_util
