#pragma once
// Maintenance of the local immutable store: eviction of the oldest entries
// down to a capacity, per-group size eviction and pack-file compaction with
// a resumable per-group pass, integrity verification and healing.
//
// Rules that hold throughout:
// - Only entries the remote holds (flag ON_REMOTE) are ever evicted, in
//   every mode: unpushed work exists nowhere else.
// - Compaction is always durable: moved payloads reach stable storage before
//   the bucket files that point at them, and those before the old pack file
//   is emptied.
// - A pack file is emptied only when every live entry that pointed into it
//   was moved, every bucket of the group was loaded and every bucket write
//   succeeded.
//
// Every function here blocks: callers run it on a blocking thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "varn_storage/local/immutable_store.hpp"

namespace varn_storage::local {

// Receives the progress of a maintenance run (the engine call's events).
class MaintenanceProgress {
public:
    virtual ~MaintenanceProgress() = default;
    virtual void eviction_begin(uint64_t /*target_fragments*/) {}
    virtual void eviction_progress(uint64_t /*evicted*/) {}
    virtual void eviction_end(uint64_t /*total_evicted*/) {}
    virtual void compaction_begin(uint64_t /*target_bytes*/) {}
    virtual void compaction_progress(uint64_t /*compacted_bytes*/) {}
    virtual void compaction_end(uint64_t /*total_compacted_bytes*/) {}
};

// Thins every bucket above its share of `capacity` (eviction_target_percent
// of it over all buckets) by its least recently accessed remote-held
// entries. Returns the number of entries evicted.
uint64_t evict_oldest(LocalImmutableStore& store, uint64_t capacity, MaintenanceProgress* progress = nullptr);

// Reads back every payload and checks it against its address; logs every
// failure. With `heal`, the failing entries are removed and the store
// flushed. Always succeeds.
void verify(LocalImmutableStore& store, bool heal);

// Checks the payloads of one group (or one bucket of it) held in memory;
// the first failure is returned.
std::expected<void, StorageError> verify_group_integrity(LocalImmutableStore& store, uint64_t group,
                                                         std::optional<uint64_t> bucket);

// Clears the locations of the least recently used remote-held payloads of a
// group until each bucket references less than its share of `target_size`.
// Returns (evicted payloads, evicted bytes).
std::pair<uint64_t, uint64_t> size_evict_group(LocalImmutableStore& store, uint32_t group, uint64_t target_size,
                                               bool durable);

// How the compactor appends a moved payload; tests replace it to simulate a
// full disk.
using CompactionAppend =
    std::function<std::expected<std::pair<uint32_t, uint32_t>, PackStoreError>(packstore::Packstore&, const varn_base::Bytes&)>;

struct CompactGroupResult {
    uint64_t reclaimed = 0;
    // Pack files left as they were because not every live payload in them
    // could be moved (or a bucket was not loaded or not written).
    uint64_t kept_files = 0;
};

// One group's compaction: size eviction to `target_size`, then pack file by
// pack file from id 1 while the group's pack files total at least the
// target: live payloads are copied to writable pack files, the entries
// repointed and written, and the emptied file truncated or deleted.
CompactGroupResult compact_group(LocalImmutableStore& store, uint32_t group, uint64_t target_size,
                                 MaintenanceProgress* progress = nullptr, const CompactionAppend& append = {});

// The group where an interrupted compaction run continues ("compact" in the
// store folder), or none.
std::optional<uint64_t> compaction_resume_point(LocalImmutableStore& store);

// One step of a compaction run: a batch of `compaction_parallelism` groups
// from `resume` (a fresh run when none, checked against `max_size`).
// Returns the next group, or none when the run is complete. The first group
// failure fails the step after the whole batch has ended.
std::expected<std::optional<uint64_t>, StorageError> compaction_step(LocalImmutableStore& store, uint64_t max_size,
                                                                     std::optional<uint64_t> resume,
                                                                     MaintenanceProgress* progress = nullptr,
                                                                     const CompactionAppend& append = {});

// Moves the payloads of an older store's store-wide pack folder
// (<store>/pack) into the groups' pack files and repoints the entries; the
// store's open runs it. An entry whose payload could not be moved (or whose
// copy could not be synced) loses its location and is listed with its old
// one in <store>/pack/upgrade_pending, durably before its bucket is written;
// later opens try the listed entries again. The old folder is removed only
// when every payload moved, every bucket was written and nothing is listed;
// otherwise it is kept (with a warning), so nothing is lost. An old folder
// that cannot be read is left alone. Fails when the buckets cannot be loaded
// first, the list cannot be written, or the emptied folder cannot be
// removed.
struct PackUpgradeResult {
    uint64_t moved = 0;     // payloads appended to group pack files
    uint64_t failed = 0;    // entries whose payload could not be moved
    bool complete = false;  // every payload moved and every bucket written
    bool removed_old = false;
};
std::expected<PackUpgradeResult, StorageError> upgrade_old_packstore(LocalImmutableStore& store);

}  // namespace varn_storage::local
