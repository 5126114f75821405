#include "varn_base/fs/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "varn_base/fs/fd.hpp"

namespace varn_base::fs {

namespace {

constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int open_at(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The file at `name`, created when missing; a link there is replaced by a
// new empty file.
std::expected<Fd, IoError> open_target(int dir, const char* name) {
    int fd = open_at(dir, name, kOpen | O_CREAT);
    if (fd >= 0) return Fd(fd);
    if (errno != ELOOP) return std::unexpected(IoError::last_os_error());
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return std::unexpected(IoError::from_errno(ELOOP));
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    // O_EXCL: whatever appeared meanwhile (another link) is not followed either.
    fd = open_at(dir, name, kOpen | O_CREAT | O_EXCL);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return Fd(fd);
}

}  // namespace

std::expected<Fd, IoError> open_regular_at(int dir, const char* name) {
    auto file = open_target(dir, name);
    if (!file) return std::unexpected(file.error());
    struct stat st;
    if (::fstat(file->get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "not a regular file"));
    // Back to blocking I/O for the regular file.
    if (int fl = ::fcntl(file->get(), F_GETFL); fl >= 0) (void)::fcntl(file->get(), F_SETFL, fl & ~O_NONBLOCK);
    return file;
}

std::expected<struct stat, IoError> write_file_at(int dir, const char* name, std::span<const uint8_t> data, bool sync,
                                                  PwriteFn pwrite) {
    auto file = open_regular_at(dir, name);
    if (!file) return std::unexpected(file.error());
    const int fd = file->get();
    struct stat st;
    if (::ftruncate(fd, 0) != 0) return std::unexpected(IoError::last_os_error());
    if (auto r = pwrite_all(fd, data, 0, pwrite); !r) return std::unexpected(r.error());
    if (sync && ::fsync(fd) != 0) return std::unexpected(IoError::last_os_error());
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return st;
}

}  // namespace varn_base::fs
