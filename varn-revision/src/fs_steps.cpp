#include "varn_revision/fs_steps.hpp"

#include "varn_base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "varn_base/fs/fd.hpp"
#include "varn_base/fs/replace_file.hpp"
#include "varn_base/fs/whole_io.hpp"
#include "varn_base/fs/write_file.hpp"
#include "varn_base/log.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/util/fs.hpp"
#include "varn_storage/fs.hpp"

namespace varn_revision {

FsMetadata FsMetadata::from_stat(const struct stat& st) noexcept {
    FsMetadata m;
    m.kind = varn_base::fs::entry_kind(st.st_mode);
    m.size = static_cast<uint64_t>(st.st_size);
    m.mode = st.st_mode;
    m.accessed = st.st_atim;
    m.modified = st.st_mtim;
    m.changed = st.st_ctim;
    m.device = st.st_dev;
    m.inode = st.st_ino;
    return m;
}

namespace fs_steps {
namespace {

using varn_base::IoError;
using varn_base::IoErrorKind;
namespace stdfs = std::filesystem;

using varn_base::fs::Fd;

// Opens for reading without ever blocking on a FIFO or device.
std::expected<Fd, IoError> open_read(const stdfs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return Fd(fd);
}

std::string rename_message(const stdfs::path& from, const stdfs::path& to, const IoError& e) {
    return fmt::format("Unable to rename file system path {} to {}: {}", from.string(), to.string(), e.to_string());
}

}  // namespace

std::expected<varn_base::Bytes, IoError> read_file_content(const stdfs::path& path) {
    auto content = varn_base::fs::read_whole_file(path, true);
    if (!content) return std::unexpected(content.error());
    if (content->empty()) return varn_base::Bytes();
    return varn_base::Bytes::from_vector(std::move(*content));
}

void stream_directory_entries(const stdfs::path& dir, varn_base::sync::mpsc::UnboundedSender<DirEntryRecord> tx) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &closedir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr) break;  // the end, or an entry that can't be read: the listing stops there
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // The entry itself: a link is reported as a link, nothing is opened.
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntryRecord rec;
        rec.metadata = FsMetadata::from_stat(st);
        rec.name = varn_base::lossy_utf8(e->d_name);
        rec.name_hash = node_name_hash(rec.name);
        (void)tx.send(std::move(rec));  // a receiver that went away: keep going, nothing is kept
    }
}

std::expected<void, IoError> read_file_head(const stdfs::path& path, std::span<uint8_t> out) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return varn_base::fs::read_exact(fd->get(), out);
}

std::expected<varn_base::Address, IoError> read_anchor_file(const stdfs::path& path) {
    uint8_t buf[varn_base::Address::kSize];
    if (auto r = read_file_head(path, buf); !r) return std::unexpected(r.error());
    return varn_base::Address::from_slice(buf);
}

std::expected<FsMetadata, IoError> write_content_file(const stdfs::path& path, varn_base::Bytes content, bool flush) {
    auto written = varn_base::fs::write_file(path, std::span<const uint8_t>(content.data(), content.size()), flush);
    content = varn_base::Bytes();
    if (!written) return std::unexpected(written.error());
    return FsMetadata::from_stat(*written);
}

std::expected<void, IoError> replace_file(const stdfs::path& from, const stdfs::path& to) {
    return varn_storage::fs::rename_replace(from, to);
}

std::expected<void, IoError> rename_step(const stdfs::path& from, const stdfs::path& to) {
    return util::fs::rename_path(from, to);
}

std::optional<std::string> rename_with_message(const stdfs::path& from, const stdfs::path& to) {
    if (auto r = util::fs::rename_path(from, to); !r) return rename_message(from, to, r.error());
    return std::nullopt;
}

std::optional<std::string> unify_case_rename(const stdfs::path& dir, const std::string& old_name,
                                             const std::string& new_name) {
    stdfs::path old_path = dir / old_name;
    stdfs::path new_path = dir / new_name;
    if (!util::fs::has_exact_entry(dir, old_name)) return std::nullopt;
    if (!util::fs::has_exact_entry(dir, new_name)) return std::nullopt;
    // Both names listed. Only where the file system folds case are they one
    // entry; on a case-sensitive one they are two files and stay as they are.
    struct stat so, sn;
    if (::lstat(old_path.c_str(), &so) != 0 || ::lstat(new_path.c_str(), &sn) != 0) return std::nullopt;
    if (so.st_dev != sn.st_dev || so.st_ino != sn.st_ino) {
        varn_base::log::write(varn_base::log::kDebug, "varn_revision::stage",
                              "Case rename: {} and {} are different files, leaving both", old_path.string(),
                              new_path.string());
        return std::nullopt;
    }
    varn_base::log::write(varn_base::log::kDebug, "varn_revision::stage",
                          "Case rename: old path {} still exists alongside {}, unifying file system", old_path.string(),
                          new_path.string());
    if (auto r = util::fs::rename_path(old_path, new_path); !r) return rename_message(old_path, new_path, r.error());
    return std::nullopt;
}

}  // namespace fs_steps
}  // namespace varn_revision
