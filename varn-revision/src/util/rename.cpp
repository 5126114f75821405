#include "varn_revision/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/log.hpp"
#include "varn_storage/fs.hpp"

namespace varn_revision::util::fs {
namespace {

constexpr std::string_view kTarget = "varn_revision::util::fs";
using varn_base::IoError;
using varn_base::IoErrorKind;
namespace stdfs = std::filesystem;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Lists a directory without following or opening any entry.
std::expected<std::vector<std::string>, IoError> list_names(const stdfs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
    if (!d) {
        auto e = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(e);
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

std::expected<void, IoError> copy_and_delete(const stdfs::path& from, const stdfs::path& to, bool link) {
    std::error_code ec;
    // A link moves as a link: its target is neither read nor copied.
    if (link)
        stdfs::copy_symlink(from, to, ec);
    else
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    stdfs::remove(from, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return {};
}

}  // namespace

std::expected<void, IoError> rename_path(const stdfs::path& from, const stdfs::path& to) {
    varn_base::log::write(varn_base::log::kDebug, kTarget, "Try rename {} -> {}", from.string(), to.string());
    if (varn_storage::fs::rename_replace(from, to)) {
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Renamed {} -> {}", from.string(), to.string());
        return {};
    }
    // The entries themselves: a link (even to a directory) is no directory
    // here, so unification never moves what a link points to, nor moves
    // entries into a linked folder elsewhere.
    struct stat sf, st;
    if (::lstat(from.c_str(), &sf) != 0) return std::unexpected(IoError::last_os_error());
    if (::lstat(to.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    using varn_base::fs::EntryKind;
    bool from_dir = varn_base::fs::entry_kind(sf.st_mode) == EntryKind::Directory;
    bool to_dir = varn_base::fs::entry_kind(st.st_mode) == EntryKind::Directory;
    if (from_dir != to_dir)
        return std::unexpected(IoError::simple(IoErrorKind::Other, "Unable to rename, file/directory mismatch"));

    if (!from_dir) {
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Failed rename {} -> {}, replacing", from.string(),
                              to.string());
        std::error_code ec;
        stdfs::remove(to, ec);
        auto again = varn_storage::fs::rename_replace(from, to);
        if (again) return {};
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Failed rename {} -> {}, try copy and delete: {}",
                              from.string(), to.string(), again.error().to_string());
        return copy_and_delete(from, to, varn_base::fs::entry_kind(sf.st_mode) == EntryKind::Symlink);
    }

    varn_base::log::write(varn_base::log::kDebug, kTarget, "Failed rename {} -> {}, try recursive directory unification",
                          from.string(), to.string());
    auto names = list_names(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names)
        if (auto r = rename_path(from / name, to / name); !r) return r;
    // Every entry has moved: the source goes too, as a rename would have left it.
    if (::rmdir(from.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

bool has_exact_entry(const stdfs::path& dir, std::string_view name) {
    auto names = list_names(dir);
    if (!names) return false;
    for (const auto& n : *names)
        if (n == name) return true;
    return false;
}

}  // namespace varn_revision::util::fs
