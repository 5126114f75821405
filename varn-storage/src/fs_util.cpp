#include "varn_storage/fs_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "varn_storage/failpoint.hpp"

namespace varn_storage::fs_util {

using varn_base::IoError;
using varn_base::IoErrorKind;

std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags, int mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

std::expected<Fd, IoError> open_regular(const std::filesystem::path& path, int flags, int mode) {
    if ((flags & O_ACCMODE) == 0) flags |= O_RDONLY;
    auto fd = open_file(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) {
        if (fd.error().raw_os_error() == ELOOP)
            return std::unexpected(IoError::custom(
                IoErrorKind::InvalidData, "store file " + path.string() + " is a symbolic link, not a regular file"));
        return fd;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidData, "store file " + path.string() + " is not a regular file"));
    // Regular files ignore O_NONBLOCK; clear it all the same.
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

IoResult sync_file(int fd) {
    if (::fdatasync(fd) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

IoResult sync_dir(const std::filesystem::path& dir) {
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    if (::fsync(fd->get()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<std::vector<std::filesystem::path>, IoError> create_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> changed;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return changed;
    // The missing folders, the innermost first.
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    // Outermost first: a folder's entry is synced before the entries in it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        changed.push_back(it->parent_path().empty() ? std::filesystem::path(".") : it->parent_path());
    return changed;
}

IoResult create_dirs_durable(const std::filesystem::path& dir) {
    auto changed = create_dirs(dir);
    if (!changed) return std::unexpected(changed.error());
    for (const auto& d : *changed)
        if (auto r = sync_dir(d); !r) return r;
    return {};
}

IoResult replace_file(const std::filesystem::path& path, std::span<const uint8_t> data, bool durable) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        auto fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
        if (!fd) return std::unexpected(fd.error());
        if (data.size() > 1) {
            // A crash here leaves a short temporary file and the old target.
            if (auto r = write_all(fd->get(), data.first(data.size() / 2)); !r) return r;
            failpoint::hit("mid_small_file_write");
            if (auto r = write_all(fd->get(), data.subspan(data.size() / 2)); !r) return r;
        } else if (auto r = write_all(fd->get(), data); !r) {
            return r;
        }
        if (durable)
            if (auto r = sync_file(fd->get()); !r) return r;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        IoError e = IoError::last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    if (durable) return sync_dir(path.parent_path());
    return {};
}

IoResult remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    return {};
}

IoResult remove_all(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    // Give the owner write and search rights on the path and try once more.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(IoError::from_error_code(ec));
}

std::expected<Fd, IoError> lock_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    std::filesystem::path file = abs / "lock";
    std::expected<Fd, IoError> fd = std::unexpected(IoError::simple(IoErrorKind::Other, "lock file not opened"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd = open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW);
        if (fd) break;
        if (attempt == 0) ::usleep(10'000);
    }
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return std::move(*fd);
}

}  // namespace varn_storage::fs_util
