#pragma once
// The group and bucket layer shared by the local stores: 256 lazily created
// bucket cells per group, dirty flags, the fan-out level, bucket loading, the
// group fan-out and the group flush with its crash-safe fan-out commit.
//
// A store plugs in through a Traits type:
//   Entry                         the fixed-size entry record
//   kEntryChunk, kIndexChunk      GrowVec chunk lengths
//   kCurrentFormat                the bucket format that allows level commits
//   Error                         the error set of the store's inner steps
//   Extra                         per-group state of the store (pack files ...)
//   selector(e)                   byte choosing the bucket inside the group
//   compare(a, b)                 the sort order of the bucket index (<0, 0, >0)
//   read_bucket(path) -> expected<BucketContents<Traits>, Error>
//   write_bucket(path, bucket, version, durable) -> expected<void, Error>
//   before_commit(group, durable) -> expected<void, Error>: pack-file syncs
//                                 before any bucket is written; a failure
//                                 leaves every bucket of the group unwritten
//
// Locks, in this order: the group's gate, a bucket's read-write lock, its load
// lock. Every operation on a bucket holds the gate shared; the fan-out takes
// it exclusively while it moves entries between buckets, so it needs no
// bucket lock (and never holds hundreds of them at once). Bucket files are
// read under the bucket's write lock and written under a read lock.
// Every file step here blocks: callers run it on a blocking thread.
#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "varn_base/fair_shared_mutex.hpp"
#include "varn_base/grow_vec.hpp"
#include "varn_error_set/error_set.hpp"
#include "varn_storage/failpoint.hpp"
#include "varn_storage/fs_util.hpp"
#include "varn_storage/local/fan_out.hpp"

namespace varn_storage::local {

inline std::filesystem::path group_dir(const std::filesystem::path& root, uint32_t group) {
    return root / "index" / fmt::format("{:02x}", group);
}
inline std::filesystem::path index_path(const std::filesystem::path& root, uint32_t group, uint32_t bucket) {
    return group_dir(root, group) / fmt::format("index_{:02x}", bucket);
}

template <class Traits>
struct Bucket {
    using Entry = typename Traits::Entry;
    varn_base::GrowVec<Entry, Traits::kEntryChunk> entries;
    varn_base::GrowVec<uint32_t, Traits::kIndexChunk> index;
    bool loaded = false;
    bool legacy_format = false;  // read from a format whose payloads lie elsewhere
    std::mutex load_lock;        // orders the reads and writes of the bucket's file

    size_t len() const noexcept { return entries.len(); }
    const Entry& at_sorted(size_t i) const { return entries.get(index.get(static_cast<uint32_t>(i))); }
    Entry& at_sorted(size_t i) { return entries.get(index.get(static_cast<uint32_t>(i))); }

    // The sorted place of `e` (first position whose entry is not below it).
    size_t lower_bound(const Entry& e) const {
        size_t lo = 0, hi = len();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (Traits::compare(at_sorted(mid), e) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    void insert_at(size_t place, const Entry& e) {
        index.insert(place, static_cast<uint32_t>(len()));
        entries.push(e);
    }
    void clear() {
        entries = {};
        index = {};
    }
};

template <class Traits>
struct BucketContents {
    varn_base::GrowVec<typename Traits::Entry, Traits::kEntryChunk> entries;
    varn_base::GrowVec<uint32_t, Traits::kIndexChunk> index;
    bool legacy_format = false;
    bool needs_rewrite = false;
};

// A bucket's lock: a waiting writer (a put, a flush) is never overtaken by
// readers that come after it.
using BucketLock = varn_base::FairSharedMutex;
using BucketReadLock = std::shared_lock<BucketLock>;
using BucketWriteLock = std::unique_lock<BucketLock>;
using GateReadLock = std::shared_lock<std::shared_mutex>;

template <class Traits>
struct BucketCell {
    BucketLock lock;
    Bucket<Traits> bucket;
};

template <class Traits>
class StoreGroup {
public:
    using Cell = BucketCell<Traits>;
    using Error = typename Traits::Error;

    StoreGroup(uint64_t level, uint64_t level_on_disk, uint64_t entry_limit, uint32_t format_version)
        : level(level), entry_limit(entry_limit ? entry_limit : 1), level_on_disk(level_on_disk),
          format_version(format_version) {
        for (auto& d : dirty) d.store(0, std::memory_order_relaxed);
        for (auto& u : unsynced) u.store(0, std::memory_order_relaxed);
        for (auto& c : cells_) c.store(nullptr, std::memory_order_relaxed);
    }
    ~StoreGroup() {
        for (auto& c : cells_) delete c.load(std::memory_order_relaxed);
    }
    StoreGroup(const StoreGroup&) = delete;
    StoreGroup& operator=(const StoreGroup&) = delete;

    // The bucket's cell, created on first use; concurrent first uses make one.
    Cell& slot(uint32_t b) {
        Cell* c = cells_[b].load(std::memory_order_acquire);
        if (c) return *c;
        auto fresh = std::make_unique<Cell>();
        Cell* expected = nullptr;
        if (cells_[b].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
            return *fresh.release();
        return *expected;
    }
    Cell* existing(uint32_t b) const { return cells_[b].load(std::memory_order_acquire); }

    uint32_t bucket_of(uint8_t selector, uint64_t lvl) const {
        return fan_out::bucket_for_selector(lvl, selector);
    }
    void mark_dirty(uint32_t b) { dirty[b].store(1, std::memory_order_release); }
    bool any_dirty() const {
        for (auto& d : dirty)
            if (d.load(std::memory_order_acquire)) return true;
        return false;
    }
    bool any_unsynced() const {
        if (unsynced_folder.load(std::memory_order_acquire)) return true;
        for (auto& u : unsynced)
            if (u.load(std::memory_order_acquire)) return true;
        return false;
    }
    // Records the outcome of a write of bucket b's file (or its ".new" file).
    void note_written(uint32_t b, bool durable) {
        unsynced[b].store(durable ? 0 : 1, std::memory_order_release);
        if (!durable) unsynced_folder.store(true, std::memory_order_release);
    }

    std::array<std::atomic<uint8_t>, 256> dirty;
    // Files written without a sync since the last durable flush: bucket files
    // by number, and the group's level files and folder entries. A durable
    // flush syncs them, so it makes everything written before it durable.
    std::array<std::atomic<uint8_t>, 256> unsynced;
    std::atomic<bool> unsynced_folder{false};
    // Shared by every operation on the group's buckets, exclusive for a fan-out.
    std::shared_mutex gate;
    std::atomic<uint64_t> level;
    uint64_t entry_limit;
    std::atomic<uint64_t> level_on_disk;
    const uint32_t format_version;
    // One flush or write-back of the group at a time: two commits of one
    // group folder would move each other's ".new" files.
    std::mutex flush_mutex;
    typename Traits::Extra extra;

private:
    std::array<std::atomic<Cell*>, 256> cells_;
};

// Reads bucket `b` into `bucket` unless it is loaded. The caller holds the
// bucket's write lock. Returns the number of entries read (0 when it was
// loaded already).
template <class Traits>
std::expected<size_t, typename Traits::Error> load_bucket(StoreGroup<Traits>& group,
                                                          const std::filesystem::path& root, uint32_t gnum,
                                                          uint32_t b, Bucket<Traits>& bucket) {
    if (bucket.loaded) return size_t{0};
    std::lock_guard load(bucket.load_lock);
    if (bucket.loaded) return size_t{0};
    auto read = Traits::read_bucket(index_path(root, gnum, b));
    if (!read) return std::unexpected(std::move(read.error()));
    bucket.entries = std::move(read->entries);
    bucket.index = std::move(read->index);
    bucket.legacy_format = read->legacy_format;
    bucket.loaded = true;
    if (read->needs_rewrite) group.mark_dirty(b);
    return bucket.len();
}

// Lets the group grow when a changed bucket holds more than the limit: the
// entries of the whole group are spread over the buckets of the new level,
// in memory. Writes no file.
template <class Traits>
std::expected<void, typename Traits::Error> fan_out_group(StoreGroup<Traits>& group,
                                                          const std::filesystem::path* root, uint32_t gnum) {
    using Entry = typename Traits::Entry;
    const uint64_t old_level = group.level.load(std::memory_order_acquire);
    if (old_level >= 256) return {};
    uint64_t fullest = 0;
    {
        std::shared_lock gate(group.gate);
        for (uint32_t b = 0; b < old_level; ++b) {
            if (!group.dirty[b].load(std::memory_order_acquire)) continue;
            auto* cell = group.existing(b);
            if (!cell) continue;
            std::shared_lock lk(cell->lock);
            fullest = std::max<uint64_t>(fullest, cell->bucket.len());
        }
    }
    auto next = fan_out::next_fan_out_level(old_level, fullest, group.entry_limit);
    if (!next) return {};
    const uint64_t n = *next;
    std::unique_lock gate(group.gate);
    // Another fan-out may have run meanwhile.
    if (group.level.load(std::memory_order_acquire) != old_level) return {};
    for (uint32_t b = 0; b < old_level; ++b) {
        auto& bucket = group.slot(b).bucket;
        if (!bucket.loaded && root) {
            auto r = load_bucket(group, *root, gnum, b, bucket);
            if (!r) return std::unexpected(std::move(r.error()));
        }
    }
    std::vector<std::vector<Entry>> lists(n);
    for (uint32_t b = 0; b < old_level; ++b) {
        auto& bucket = group.slot(b).bucket;
        for (const Entry& e : bucket.entries) lists[group.bucket_of(Traits::selector(e), n)].push_back(e);
        bucket.clear();
    }
    for (uint32_t t = 0; t < n; ++t) {
        auto& bucket = group.slot(t).bucket;
        bucket.clear();
        for (const Entry& e : lists[t]) bucket.insert_at(bucket.lower_bound(e), e);
        if (!lists[t].empty()) group.mark_dirty(t);
        // Memory is authoritative for every bucket of the new level now: no
        // file may be read over it.
        bucket.loaded = true;
    }
    group.level.store(n, std::memory_order_release);
    return {};
}

namespace group_detail {
template <class Traits>
using Result = std::expected<void, typename Traits::Error>;

template <class Traits, class M>
typename Traits::Error io_error(varn_base::IoError e, M&& message,
                               std::source_location where = std::source_location::current()) {
    return typename Traits::Error(varn_error_set::foreign_error(std::move(e), std::forward<M>(message), where));
}

// Writes bucket `b` to `path` under its read lock and load lock. The dirty
// flag is taken before the write and set again when the write fails, so the
// change is never forgotten.
template <class Traits>
Result<Traits> write_one(StoreGroup<Traits>& group, uint32_t b, const std::filesystem::path& path, bool durable,
                         bool skip_empty) {
    auto& cell = group.slot(b);
    std::shared_lock gate(group.gate);
    std::shared_lock rl(cell.lock);
    // A bucket never read from its file must never be written over it.
    if (!cell.bucket.loaded) return {};
    if (skip_empty && cell.bucket.len() == 0) return {};
    std::lock_guard load(cell.bucket.load_lock);
    if (!group.dirty[b].exchange(0, std::memory_order_acq_rel) && skip_empty) return {};
    auto r = Traits::write_bucket(path, cell.bucket, group.format_version, durable);
    if (!r)
        group.mark_dirty(b);
    else
        group.note_written(b, durable);
    return r;
}
}  // namespace group_detail

// Writes the group's buckets at a new level: new files first ("index_bb.new"),
// then the "level.pending" marker, then the moves, then "level", then the
// marker goes. A stop before the marker leaves the old level and files; a
// stop after it is completed by the recovery at the next open.
template <class Traits>
std::expected<void, typename Traits::Error> commit_fan_out(StoreGroup<Traits>& group,
                                                           const std::filesystem::path& root, uint32_t gnum,
                                                           bool durable) {
    using Error = typename Traits::Error;
    const auto dir = group_dir(root, gnum);
    const uint64_t n = group.level.load(std::memory_order_acquire);
    const uint64_t d = group.level_on_disk.load(std::memory_order_acquire);
    if (auto r = fs_util::create_dirs_durable(dir); !r)
        return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to create group directory for fan-out commit"));
    // New files of an earlier commit that stopped before its marker must not
    // be moved into place by a later recovery.
    fan_out::remove_stale_new_files(dir);

    std::vector<uint32_t> written;
    std::optional<Error> first;
    auto redirty = [&] {
        for (uint32_t b : written) group.mark_dirty(b);
    };
    for (uint32_t b = 0; b < n; ++b) {
        if (!(b < d || group.dirty[b].load(std::memory_order_acquire))) continue;
        auto& cell = group.slot(b);
        std::shared_lock gate(group.gate);
        if (b < d) {
            // Its file is rewritten whatever it holds: read it first if no
            // operation has yet, so its entries are carried over.
            std::unique_lock wl(cell.lock);
            if (auto r = load_bucket(group, root, gnum, b, cell.bucket); !r) {
                if (!first) first.emplace(std::move(r.error()));
                continue;
            }
        }
        std::shared_lock rl(cell.lock);
        if (!cell.bucket.loaded) continue;
        if (cell.bucket.len() == 0 && b >= d) continue;
        std::lock_guard load(cell.bucket.load_lock);
        group.dirty[b].store(0, std::memory_order_release);
        auto path = index_path(root, gnum, b);
        path += ".new";
        auto r = Traits::write_bucket(path, cell.bucket, group.format_version, durable);
        if (r) {
            group.note_written(b, durable);
            written.push_back(b);
            failpoint::hit("after_new_file");
        } else {
            group.mark_dirty(b);
            if (!first) first.emplace(std::move(r.error()));
        }
    }
    if (first) {
        redirty();
        return std::unexpected(std::move(*first));
    }
    failpoint::hit("after_new_files");
    if (written.empty()) {
        if (auto r = fan_out::write_level_file(fan_out::level_path(dir), static_cast<uint32_t>(n), durable); !r)
            return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to write level marker for empty group"));
        if (!durable) group.unsynced_folder.store(true, std::memory_order_release);
        group.level_on_disk.store(n, std::memory_order_release);
        return {};
    }
    if (durable)
        if (auto r = fs_util::sync_dir(dir); !r) {
            redirty();
            return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to write level.pending"));
        }
    if (auto r = fan_out::write_level_file(fan_out::pending_path(dir), static_cast<uint32_t>(n), durable); !r) {
        redirty();
        return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to write level.pending"));
    }
    failpoint::hit("after_level_pending");
    for (uint32_t b : written) {
        auto to = index_path(root, gnum, b);
        auto from = to;
        from += ".new";
        if (::rename(from.c_str(), to.c_str()) != 0) {
            auto e = varn_base::IoError::last_os_error();
            if (!first)
                first.emplace(group_detail::io_error<Traits>(e, "Failed to rename .new bucket file during fan-out commit"));
        }
        failpoint::hit("after_rename");
    }
    if (first) {
        redirty();
        return std::unexpected(std::move(*first));
    }
    if (durable)
        if (auto r = fs_util::sync_dir(dir); !r) {
            redirty();
            return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to write level marker"));
        }
    if (auto r = fan_out::write_level_file(fan_out::level_path(dir), static_cast<uint32_t>(n), durable); !r) {
        redirty();
        return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to write level marker"));
    }
    failpoint::hit("after_level");
    if (auto r = fan_out::remove_level_pending(dir); !r)
        return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to delete level.pending"));
    if (durable)
        if (auto r = fs_util::sync_dir(dir); !r)
            return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to delete level.pending"));
    if (!durable) group.unsynced_folder.store(true, std::memory_order_release);
    group.level_on_disk.store(n, std::memory_order_release);
    return {};
}

// Syncs what earlier writes without a sync left in the group: bucket files,
// the level file and the folder's entries.
template <class Traits>
std::expected<void, typename Traits::Error> sync_written(StoreGroup<Traits>& group, const std::filesystem::path& root,
                                                         uint32_t gnum) {
    const auto dir = group_dir(root, gnum);
    bool any = group.unsynced_folder.exchange(false, std::memory_order_acq_rel);
    for (uint32_t b = 0; b < 256; ++b) {
        if (!group.unsynced[b].exchange(0, std::memory_order_acq_rel)) continue;
        any = true;
        auto fd = fs_util::open_regular(index_path(root, gnum, b));
        if (!fd) continue;  // moved or removed since: nothing of it to keep
        if (auto r = fs_util::sync_file(fd->get()); !r) {
            group.unsynced[b].store(1, std::memory_order_release);
            return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to serialize storage bucket"));
        }
    }
    if (!any) return {};
    if (auto fd = fs_util::open_regular(fan_out::level_path(dir))) (void)fs_util::sync_file(fd->get());
    if (auto r = fs_util::sync_dir(dir); !r) {
        group.unsynced_folder.store(true, std::memory_order_release);
        return std::unexpected(group_detail::io_error<Traits>(r.error(), "Failed to serialize storage bucket"));
    }
    return {};
}

// One group's flush: fan-out in memory, the store's pack syncs, then either
// the per-bucket rewrite or the fan-out commit.
template <class Traits>
std::expected<void, typename Traits::Error> flush_group(StoreGroup<Traits>& group, const std::filesystem::path& root,
                                                        uint32_t gnum, bool durable) {
    using Error = typename Traits::Error;
    std::lock_guard serial(group.flush_mutex);
    std::optional<Error> first;
    if (auto r = fan_out_group(group, &root, gnum); !r) first.emplace(std::move(r.error()));
    // No bucket may point at payloads whose sync failed: they may be gone
    // after a power cut, and a later sync of the same file says nothing
    // about them. The buckets stay dirty for a later flush.
    if (auto r = Traits::before_commit(group, durable); !r) return std::unexpected(std::move(r.error()));
    if (first) return std::unexpected(std::move(*first));
    const uint64_t lvl = group.level.load(std::memory_order_acquire);
    if (group.format_version == Traits::kCurrentFormat && lvl != group.level_on_disk.load(std::memory_order_acquire)) {
        auto r = commit_fan_out(group, root, gnum, durable);
        if (!r || !durable) return r;
        return sync_written(group, root, gnum);
    }
    bool wrote = false;
    for (uint32_t b = 0; b < lvl; ++b) {
        if (!group.dirty[b].load(std::memory_order_acquire) || !group.existing(b)) continue;
        auto r = group_detail::write_one(group, b, index_path(root, gnum, b), durable, true);
        wrote = true;
        if (!r && !first) first.emplace(std::move(r.error()));
    }
    if (first) return std::unexpected(std::move(*first));
    if (durable && wrote) group.unsynced_folder.store(true, std::memory_order_release);  // the renames
    if (durable) return sync_written(group, root, gnum);
    return {};
}

}  // namespace varn_storage::local
