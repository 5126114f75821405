#pragma once
// Whole-buffer file transfers: the one loop behind every "move all these
// bytes" step. An interrupted call (EINTR) is repeated; any other failure
// is the OS error; a call that moves nothing ends the transfer with
// "failed to write whole buffer" (WriteZero) for writes and "failed to fill
// whole buffer" (UnexpectedEof) for reads.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "varn_base/io_error.hpp"

namespace varn_base::fs {

using IoResult = std::expected<void, IoError>;

// The positional system calls (tests inject short or failing ones).
using PwriteFn = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
using PreadFn = ssize_t (*)(int fd, void* data, size_t size, off_t offset);

// Writes the whole buffer at the file position.
IoResult write_all(int fd, std::span<const uint8_t> data) noexcept;
// Writes the whole buffer at `offset`; `pwrite` null is the system call.
IoResult pwrite_all(int fd, std::span<const uint8_t> data, uint64_t offset, PwriteFn pwrite = nullptr) noexcept;
// Fills `out` from the file position.
IoResult read_exact(int fd, std::span<uint8_t> out) noexcept;
// Fills `out` from `offset`; `pread` null is the system call.
IoResult pread_exact(int fd, std::span<uint8_t> out, uint64_t offset, PreadFn pread = nullptr) noexcept;

}  // namespace varn_base::fs
