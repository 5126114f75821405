#pragma once
// The operating-system file-system provider: the working tree on the real
// disk. It holds the working tree's root and answers status probes, metadata
// and directory creation. Repository paths are joined below the root through
// `RepoPath::to_fs_path`, so a path that would leave the root is refused.
// The calls block; async callers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::fs::os {

// What is on disk at a path. A missing path is all zero, not an error.
struct FileStatus {
    uint64_t size = 0;
    uint64_t mtime = 0;  // milliseconds since the Unix epoch; 0 before it
    bool exists = false;
    bool is_file = false;
    bool is_dir = false;
    bool reserved = false;  // never set by this provider
    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// Metadata of the entry at `path` itself (a final link is not followed):
// `is_file` only for a regular file, `is_dir` only for a directory; a link,
// FIFO, socket or device exists as neither. Not found (also a missing folder
// on the way): the all-zero status. Any other error: `Internal` with its text.
std::expected<FileStatus, EngineError> run_blocking(const std::filesystem::path& path);
std::expected<FileStatus, EngineError> run_blocking(const std::filesystem::path& root, const util::RepoPath& path);

class OsFileSystem {
public:
    explicit OsFileSystem(std::filesystem::path root) : root_(std::move(root)) {}

    // A new shared copy of the root, exactly as given (empty without a working tree).
    std::shared_ptr<const std::filesystem::path> root() const {
        return std::make_shared<const std::filesystem::path>(root_);
    }

    // Below the root, folders are made component by component without
    // following any link; a path elsewhere (no working tree) is made as given.
    std::expected<void, EngineError> create_dir_all(const std::filesystem::path& path) const;
    std::expected<void, EngineError> create_dir_all(const util::RepoPath& path) const;
    std::expected<FileStatus, EngineError> metadata(const std::filesystem::path& path) const {
        return run_blocking(path);
    }
    std::expected<FileStatus, EngineError> metadata(const util::RepoPath& path) const {
        return run_blocking(root_, path);
    }

    // The content hash of the working file at `path` (async, nothing
    // stored). A node's address (when its hash is not zero) and size (when
    // not the u64 maximum) let an unchanged large file be confirmed against
    // its stored list. A file that cannot be hashed is a failure ("hashing
    // file"), never the hash of empty content.
    varn_base::Task<std::expected<varn_base::Hash, StoreError>> hash_file(immutable::ContentTarget target,
                                                                          util::RepoPath path,
                                                                          std::optional<node::Node> node) const;

private:
    std::filesystem::path root_;
};

}  // namespace varn_revision::fs::os
