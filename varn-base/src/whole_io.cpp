#include "varn_base/fs/whole_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace varn_base::fs {
namespace {

// Moves `size` bytes through `step` (one system call given the bytes done so
// far, returning what it moved).
template <class Step>
IoResult transfer_all(size_t size, Step step, IoErrorKind stalled, const char* message) noexcept {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(IoError::simple(stalled, message));
        done += static_cast<size_t>(n);
    }
    return {};
}

constexpr const char* kWriteZero = "failed to write whole buffer";
constexpr const char* kShortRead = "failed to fill whole buffer";

}  // namespace

IoResult write_all(int fd, std::span<const uint8_t> data) noexcept {
    return transfer_all(
        data.size(), [&](size_t done) { return ::write(fd, data.data() + done, data.size() - done); },
        IoErrorKind::WriteZero, kWriteZero);
}

IoResult pwrite_all(int fd, std::span<const uint8_t> data, uint64_t offset, PwriteFn pwrite) noexcept {
    if (pwrite == nullptr) pwrite = &::pwrite;
    return transfer_all(
        data.size(),
        [&](size_t done) {
            return pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        },
        IoErrorKind::WriteZero, kWriteZero);
}

IoResult read_exact(int fd, std::span<uint8_t> out) noexcept {
    return transfer_all(
        out.size(), [&](size_t done) { return ::read(fd, out.data() + done, out.size() - done); },
        IoErrorKind::UnexpectedEof, kShortRead);
}

IoResult pread_exact(int fd, std::span<uint8_t> out, uint64_t offset, PreadFn pread) noexcept {
    if (pread == nullptr) pread = &::pread;
    return transfer_all(
        out.size(),
        [&](size_t done) { return pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done)); },
        IoErrorKind::UnexpectedEof, kShortRead);
}

}  // namespace varn_base::fs
