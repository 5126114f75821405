#include "varn_base/fs/lock_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "varn_base/debug_fmt.hpp"
#include "varn_base/dirs.hpp"

namespace varn_base::fs {

void LockFile::release() noexcept {
    if (fd_ < 0) return;
    unlock_file(fd_);
    ::close(fd_);
    fd_ = -1;
}

namespace {

// O_NOFOLLOW: a link planted at the lock path is refused, never followed or
// created through. O_NONBLOCK: opening a FIFO never waits for a writer.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int open_lock_path(const std::filesystem::path& lock_path) {
    int fd;
    do {
        fd = ::open(lock_path.c_str(), O_RDONLY | kOpenFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    do {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | kOpenFlags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::expected<LockFile, IoError> open_and_lock(const std::filesystem::path& lock_path, const LockOptions& options) {
    int fd = -1;
    IoError last = IoError::from_errno(0);
    for (int pass = 0; pass < 2 && fd < 0; ++pass) {
        if (pass == 1) {
            if (options.pause_between_opens)
                options.pause_between_opens();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fd = open_lock_path(lock_path);
        if (fd < 0) last = IoError::last_os_error();
    }
    if (fd < 0) return std::unexpected(last);
    LockFile held(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "Lock path is not a regular file"));
    int op = LOCK_EX | (options.wait == LockWait::Try ? LOCK_NB : 0);
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::last_os_error());
    return held;
}

std::expected<LockFile, IoError> acquire_dir_lock(const std::filesystem::path& dir, const LockOptions& options) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return open_and_lock(canonical / "lock", options);
}

std::expected<LockFile, IoError> acquire_file_lock(const std::filesystem::path& file, const LockOptions& options) {
    auto name = file.filename();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(IoError::simple(IoErrorKind::Other, "Acquiring file lock on path with no file"));
    std::error_code ec;
    auto parent = std::filesystem::canonical(file.parent_path(), ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    auto lock_path = parent / (name.native() + ".lock");
    auto locked = open_and_lock(lock_path, options);
    if (!locked && !(options.wait == LockWait::Try && locked.error().kind() == IoErrorKind::WouldBlock))
        return std::unexpected(IoError::custom(
            IoErrorKind::Other,
            fmt::format("Failed to acquire lock file \"{}\"", debug_str(lock_path.native()))));
    return locked;
}

}  // namespace varn_base::fs
