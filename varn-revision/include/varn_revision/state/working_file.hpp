#pragma once
// Whether a working file still holds the content its node records, read as
// little as possible: the size first, then the modification time recorded
// when the file last matched, then the content hash (checked against the
// node's stored list), and for a differing hash a byte comparison with the
// stored content (the same bytes may be stored with another chunk layout).
// A match records the file's time so that the next check ends at the time
// test.
//
// A file that cannot be hashed is reported as a failure, never as
// unchanged: callers that skip, overwrite or delete files by this answer
// must not take an unreadable file for an unmodified one.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/handles.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/util/path.hpp"

namespace varn_revision::state {

// What the working-file check needs of a repository. Stands in for the
// repository handle until that exists.
struct WorkingFileRepository {
    // None for a repository without a working tree.
    std::optional<std::filesystem::path> working_tree;
    immutable::ContentTarget content;
    // The repository's mutable store, its scope and the working copy's
    // instance id address the recorded file times.
    std::optional<MutableHandle> mutable_store = std::nullopt;
    MutablePartition scope{};
    std::array<uint8_t, 16> instance{};
    // Whether this repository records file times (loads always look).
    bool records_file_mtimes = false;
    // Wall-clock milliseconds since the epoch (the system clock when
    // empty). A time is recorded only once it lies two seconds in the past:
    // a file written again within the file system's time granularity could
    // otherwise keep the recorded time with other content.
    std::function<uint64_t()> now_ms;
};
using WorkingFileRepositoryHandle = std::shared_ptr<const WorkingFileRepository>;

// Files above this size are never compared byte for byte.
inline constexpr uint64_t kCompareLimit = uint64_t{1} << 30;

struct FileCheck {
    bool changed = false;
    // The file's content hash when it was hashed; all zero when the check
    // ended before hashing.
    varn_base::Hash hash;
    friend bool operator==(const FileCheck&, const FileCheck&) = default;
};

// ---- recorded modification times (milliseconds since the epoch) ----

// The 32-byte item value of a time: u64 little-endian, then zeros.
MutableValue file_mtime_value(uint64_t mtime_ms);

// The recorded time of `path`; none when there is no record (absent, all
// zero or unreadable) or no mutable store. A time of 0 is never a record:
// it is the value of a file dated before the epoch.
varn_base::Task<std::optional<uint64_t>> load_file_mtime(WorkingFileRepositoryHandle repository, util::RepoPath path);

// Records `mtime_ms` for `path` when the repository records file times;
// store failures are dropped (the next check hashes again).
varn_base::Task<void> store_file_mtime(WorkingFileRepositoryHandle repository, util::RepoPath path, uint64_t mtime_ms);

// One entry of a batch: a key made with `mutable_key::file_mtime_key`.
struct FileMtimeEntry {
    varn_base::Hash key;
    uint64_t mtime_ms = 0;
};
// Stores each entry in order, one at a time; a failed store does not stop
// the later ones.
varn_base::Task<void> store_file_mtimes(MutableHandle store, MutablePartition scope,
                                        std::vector<FileMtimeEntry> entries);

// ---- the check ----

// Where a working file is read from, and what must stay alive (an open
// directory) while it is.
struct FileLocation {
    std::filesystem::path path;
    std::shared_ptr<void> keep;
};
// Locates the file of a repository path; none given: the path below the
// working tree.
using FileLocator = std::function<std::expected<FileLocation, EngineError>(const util::RepoPath&)>;

// `mtime_ms` and `size` are the caller's reading of the file; with
// `skip_record` a recorded time is not consulted (it may belong to other
// content). Fails with "repository context has no working-tree path" and,
// under "Failed to hash file", when the file cannot be hashed.
varn_base::Task<std::expected<FileCheck, EngineError>> check_working_file(WorkingFileRepositoryHandle repository,
                                                                          node::Node node, util::RepoPath path,
                                                                          uint64_t mtime_ms, uint64_t size,
                                                                          bool skip_record, FileLocator locate = {});

}  // namespace varn_revision::state
