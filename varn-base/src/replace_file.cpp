#include "varn_base/fs/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "varn_base/grow_vec.hpp"

namespace varn_base::fs {
namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

int open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (fd.get() < 0) return std::unexpected(IoError::last_os_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::span<const uint8_t> data,
                                          mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        if (fd.get() < 0) return std::unexpected(IoError::last_os_error());
        // A stale temporary file keeps its old mode; set ours before any byte lands.
        if (::fchmod(fd.get(), mode) != 0) return std::unexpected(IoError::last_os_error());
        if (auto r = grow_vec_detail::write_all(fd.get(), data.data(), data.size()); !r) return r;
        if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        IoError e = IoError::last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return sync_dir(path.parent_path());
}

std::expected<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO put where a file belongs must not hang the
    // reader waiting for a writer. Only a regular file is read.
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (fd.get() < 0) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "not a regular file"));
    if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace varn_base::fs
