#pragma once
// Small files read whole and replaced whole without a torn state: the new
// content goes to "<name>.tmp" (created with the given mode), is synced,
// renamed over the file, and the folder is synced. A crash at any instant
// leaves the old file or the new one; a stale ".tmp" is simply overwritten
// by the next replace. Neither call follows a link at the final component.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include <sys/types.h>

#include "varn_base/io_error.hpp"

namespace varn_base::fs {

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::span<const uint8_t> data,
                                          mode_t mode);

// The whole content of a file, read into one buffer of exactly the size the
// open file reports: a file that shrinks meanwhile fails with "failed to fill
// whole buffer", one that grows gives its first bytes only. The open never
// blocks, so a FIFO or device reads as empty instead of hanging the caller;
// `follow_links` false refuses a link at the final component (ELOOP).
std::expected<std::vector<uint8_t>, IoError> read_whole_file(const std::filesystem::path& path, bool follow_links);

// The whole content of the regular file at `path`: a link at `path` is not
// followed, and anything but a regular file (a FIFO, a device, a folder)
// fails at once without being read.
std::expected<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path);

// Makes a folder's entries (renames, new names) durable.
std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);

}  // namespace varn_base::fs
