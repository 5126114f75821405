#include "varn_revision/util/lock_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "varn_base/debug_fmt.hpp"
#include "varn_base/dirs.hpp"

namespace varn_revision::util {

void LockFile::release() noexcept {
    if (fd_ < 0) return;
    varn_base::fs::unlock_file(fd_);
    ::close(fd_);
    fd_ = -1;
}

std::expected<LockFile, varn_base::IoError> open_and_lock(const std::filesystem::path& lock_path,
                                                          const LockOptions& options) {
    int fd = -1;
    varn_base::IoError last = varn_base::IoError::from_errno(0);
    for (int pass = 0; pass < 2 && fd < 0; ++pass) {
        if (pass == 1) {
            if (options.pause_between_opens)
                options.pause_between_opens();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        // Never create or truncate through a link planted at the lock path.
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) last = varn_base::IoError::last_os_error();
    }
    if (fd < 0) return std::unexpected(last);
    int op = LOCK_EX | (options.wait == LockWait::Try ? LOCK_NB : 0);
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        auto err = varn_base::IoError::last_os_error();
        ::close(fd);
        return std::unexpected(err);
    }
    return LockFile(fd);
}

std::expected<LockFile, varn_base::IoError> acquire_dir_lock(const std::filesystem::path& dir,
                                                             const LockOptions& options) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(varn_base::IoError::from_error_code(ec));
    return open_and_lock(canonical / "lock", options);
}

std::expected<LockFile, varn_base::IoError> acquire_file_lock(const std::filesystem::path& file,
                                                              const LockOptions& options) {
    auto name = file.filename();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(
            varn_base::IoError::simple(varn_base::IoErrorKind::Other, "Acquiring file lock on path with no file"));
    std::error_code ec;
    auto parent = std::filesystem::canonical(file.parent_path(), ec);
    if (ec) return std::unexpected(varn_base::IoError::from_error_code(ec));
    auto lock_path = parent / (name.native() + ".lock");
    auto locked = open_and_lock(lock_path, options);
    if (!locked && !(options.wait == LockWait::Try && locked.error().kind() == varn_base::IoErrorKind::WouldBlock))
        return std::unexpected(varn_base::IoError::custom(
            varn_base::IoErrorKind::Other,
            fmt::format("Failed to acquire lock file \"{}\"", varn_base::debug_str(lock_path.native()))));
    return locked;
}

}  // namespace varn_revision::util
