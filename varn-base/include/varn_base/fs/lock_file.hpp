#pragma once
// Cross-process lock files: an ordinary file held under an exclusive
// whole-file lock for as long as its handle stays open. The lock belongs to
// the open file (flock), not to the process: a second handle waits, also in
// the same process. The file's content is never read.
//
//   acquire_dir_lock(dir)    the file "lock" inside the canonical directory
//   acquire_file_lock(file)  "<name>.lock" beside the file, in the canonical
//                            form of its parent directory
//
// The lock path is opened without following a link and without blocking, and
// only a regular file is accepted: a link, FIFO, socket, device or directory
// planted there fails at once instead of redirecting the lock or hanging.
//
// Both block until the lock is granted; async callers run them as blocking
// tasks.
#include <expected>
#include <filesystem>
#include <functional>
#include <utility>

#include "varn_base/io_error.hpp"

namespace varn_base::fs {

// The holder of a lock: unlocks and closes on drop.
class LockFile {
public:
    explicit LockFile(int fd) noexcept : fd_(fd) {}
    LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LockFile& operator=(LockFile&& o) noexcept {
        if (this != &o) {
            release();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { release(); }

    int fd() const noexcept { return fd_; }
    void release() noexcept;

private:
    int fd_ = -1;
};

enum class LockWait {
    Block,  // wait until the holder lets go
    Try,    // fail at once with WouldBlock when somebody holds it
};

struct LockOptions {
    LockWait wait = LockWait::Block;
    // Called between the two open passes (10 ms by default).
    std::function<void()> pause_between_opens;
};

// Opens (creating it empty when missing) and locks the lock file itself.
std::expected<LockFile, IoError> open_and_lock(const std::filesystem::path& lock_path,
                                               const LockOptions& options = {});
std::expected<LockFile, IoError> acquire_dir_lock(const std::filesystem::path& dir,
                                                  const LockOptions& options = {});
std::expected<LockFile, IoError> acquire_file_lock(const std::filesystem::path& file,
                                                   const LockOptions& options = {});

}  // namespace varn_base::fs
