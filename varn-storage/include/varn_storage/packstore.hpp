#pragma once
// The pack files of one store group: payloads appended back to back into
// files named by decimal id (1, 2, ...), found again only through the
// (pack_file, pack_offset, size_payload) of the index entries. A pack store
// without a folder keeps its files in memory.
//
// Lock order: `files`, then `writable`, then one pack file. Every operation
// blocks on file I/O: callers run it on a blocking thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fs_util.hpp"

namespace varn_storage::packstore {

// A file stops taking appends once it reaches 3 GiB, so every payload offset
// fits the u32 `pack_offset`.
inline constexpr uint64_t kPackfileWriteLimit = 0xC0000000;
// Names above this are not pack files of this store: a stray huge number
// would otherwise make the load create that many files.
inline constexpr uint32_t kMaxPackId = 1u << 20;

// The retry state of one pack-file read or write: 10 ms doubling to 10 s,
// at most 100 attempts.
struct PackRetry {
    uint64_t delay_ms = 10;
    uint64_t max_delay_ms = 10000;
    uint64_t attempts = 0;
    uint64_t max_attempts = 100;
    // Sleeps the delay, advances, and says whether another attempt may follow.
    bool wait();
};

struct PackFile {
    std::shared_mutex lock;
    fs_util::Fd fd;                // file pack files
    std::vector<uint8_t> memory;   // memory pack files
    bool in_memory = false;
    uint64_t size = 0;             // where the next append goes
    uint32_t id = 0;
    std::atomic<bool> unsynced{false};
};

class Packstore {
public:
    using SizeCallback = std::function<void(uint64_t)>;
    // The end of the highest payload that index entries on disk place in
    // each pack file (element i for id i + 1). A file shorter than that lost
    // its tail: it takes no appends, which would otherwise land under old
    // entries and make them read another payload's bytes.
    using ExtentFloor = std::function<std::vector<uint64_t>()>;

    // `folder` / "pack" holds the files; none keeps them in memory.
    Packstore(std::optional<std::filesystem::path> folder, uint64_t writable_target, SizeCallback on_load = {},
              ExtentFloor floor = {});

    Packstore(const Packstore&) = delete;
    Packstore& operator=(const Packstore&) = delete;

    const std::optional<std::filesystem::path>& dir() const noexcept { return dir_; }

    std::expected<void, PackStoreError> load();
    // Appends the payload; returns (pack_offset, pack_file).
    std::expected<std::pair<uint32_t, uint32_t>, PackStoreError> store(const varn_base::Bytes& payload);
    std::expected<varn_base::Bytes, PackStoreError> read(uint32_t pack_file, uint32_t pack_offset, uint32_t size);
    // Overwrites the range with zeros and syncs the file.
    std::expected<void, PackStoreError> obliterate(uint32_t pack_file, uint32_t pack_offset, uint32_t size);
    std::expected<uint64_t, PackStoreError> size();
    // Syncs every file with appends since its last sync and, when there was
    // any, the folder entries of files and folders created since. The first failure is returned (every
    // file is still tried); a file that failed stays marked. Callers must not
    // let anything point at the new payloads when this fails.
    std::expected<void, PackStoreError> sync_unsynced();
    bool has_unsynced();
    // Stops appending to `id` and starts a new writable file.
    void retire(uint32_t id);

    // Compaction of pack file `id`: retires it (no append lands in it any
    // more) and returns its size. Fails with "No more packfiles" past the
    // last file or without a folder, "Invalid packfile" for id 0.
    std::expected<uint64_t, PackStoreError> begin_compaction(uint32_t id);
    // Empties a compacted pack file: the last file, when its id is above the
    // writable count, is closed and deleted; any other is truncated to zero
    // and takes appends again. A writable file is refused.
    std::expected<void, PackStoreError> truncate_compacted(uint32_t id);

    size_t file_count();
    size_t writable_count();

private:
    std::expected<void, PackStoreError> ensure_writable_locked();
    std::expected<void, PackStoreError> load_if_empty();

    std::optional<std::filesystem::path> dir_;
    uint64_t writable_target_;
    SizeCallback on_load_;
    ExtentFloor floor_;
    // Folder entries to sync before the next synced payload may be pointed
    // at: `dir_` once a file was created in it, and the parents of folders
    // the load created. Synced only together with file data (an empty new
    // file or folder that a power cut takes is simply made again).
    std::atomic<bool> dir_unsynced_{false};
    std::atomic<bool> dir_sync_failed_{false};  // the next sync retries the folders
    std::mutex parents_lock_;
    std::vector<std::filesystem::path> unsynced_parents_;
    std::shared_mutex files_lock_;
    std::vector<std::unique_ptr<PackFile>> files_;
    std::shared_mutex writable_lock_;
    std::vector<uint32_t> writable_;
    bool loaded_ = false;  // the folder was read once (under files_lock_)
};

// True when a group folder under `index_dir` holds a bucket file of a
// version below 4.
bool has_old_buckets(const std::filesystem::path& index_dir);

}  // namespace varn_storage::packstore
