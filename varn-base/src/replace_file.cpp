#include "varn_base/fs/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "varn_base/fs/fd.hpp"
#include "varn_base/fs/whole_io.hpp"

namespace varn_base::fs {
namespace {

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
        if (auto r = write_all(fd.get(), data); !r) return r;
        if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        IoError e = IoError::last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return sync_dir(path.parent_path());
}

namespace {

std::expected<std::vector<uint8_t>, IoError> read_whole(const std::filesystem::path& path, bool follow_links,
                                                       bool regular_only) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    Fd file(fd);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (regular_only && !S_ISREG(st.st_mode))
        return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "not a regular file"));
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    if (auto r = read_exact(file.get(), out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, IoError> read_whole_file(const std::filesystem::path& path, bool follow_links) {
    return read_whole(path, follow_links, false);
}

std::expected<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path) {
    // Files the process keeps for itself (token maps, keys): a FIFO, device
    // or folder put where one belongs is refused, never read as empty.
    return read_whole(path, false, true);
}

}  // namespace varn_base::fs
