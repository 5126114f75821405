#include "varn_revision/fs/os.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "varn_base/fs/beneath.hpp"
#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/io_error.hpp"

namespace varn_revision::fs::os {
namespace {

EngineError io_internal(const varn_base::IoError& e, std::source_location where = std::source_location::current()) {
    return EngineError(
        varn_error_set::TracedInternal::from_error(e.to_string(), varn_error_set::Location::from(where)));
}

}  // namespace

std::expected<FileStatus, EngineError> run_blocking(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return FileStatus{};
        return std::unexpected(io_internal(varn_base::IoError::from_errno(err)));
    }
    FileStatus s;
    s.exists = true;
    s.size = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
        s.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    // The entry itself: a link, FIFO, socket or device is neither a file nor
    // a directory, so nothing treats it as one.
    auto kind = varn_base::fs::entry_kind(st.st_mode);
    s.is_dir = kind == varn_base::fs::EntryKind::Directory;
    s.is_file = kind == varn_base::fs::EntryKind::File;
    return s;
}

std::expected<FileStatus, EngineError> run_blocking(const std::filesystem::path& root, const util::RepoPath& path) {
    auto full = path.to_fs_path(root);
    if (!full)
        return std::unexpected(varn_error_set::forward_error<EngineError>(
            std::move(full.error()), "joining a repository path below the working tree"));
    return run_blocking(*full);
}

std::expected<void, EngineError> OsFileSystem::create_dir_all(const std::filesystem::path& path) const {
    // Below the working tree every folder is made through the opener: a
    // linked folder on the way fails instead of growing a tree elsewhere.
    if (!root_.empty()) {
        if (auto root = varn_base::fs::BeneathRoot::open(root_)) {
            if (auto rel = root->relative(path)) {
                auto made = root->create_dir_all(*rel);
                if (!made) return std::unexpected(io_internal(made.error()));
                return {};
            }
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(io_internal(varn_base::IoError::from_error_code(ec)));
    return {};
}

std::expected<void, EngineError> OsFileSystem::create_dir_all(const util::RepoPath& path) const {
    auto full = path.to_fs_path(root_);
    if (!full)
        return std::unexpected(varn_error_set::forward_error<EngineError>(
            std::move(full.error()), "joining a repository path below the working tree"));
    return create_dir_all(*full);
}

}  // namespace varn_revision::fs::os
