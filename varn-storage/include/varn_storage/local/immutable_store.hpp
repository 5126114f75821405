#pragma once
// The local immutable store: fragments by address in 256 groups of sorted
// bucket files (index records) and per-group pack files (payloads).
//
// On disk, under <root>/immutable:
//   lock                          exclusive flock while the store is open
//   index/gg/index_bb             bucket files (16-byte header, u32 sorted
//                                 index, 96-byte entries)
//   index/gg/level[.pending]      fan-out level files
//   index/gg/pack/n               pack files
//
// `LocalImmutableStore` is the blocking core: each operation runs on the
// calling thread and may wait for locks and files. `ImmutableStoreInterface`
// is the handle engine code holds; it runs each operation on the runtime's
// blocking pool and returns a task.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn/values.hpp"
#include "varn_base/bytes.hpp"
#include "varn_base/dirs.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/local/store_group.hpp"
#include "varn_storage/metrics.hpp"
#include "varn_storage/packstore.hpp"
#include "varn_storage/store_index.hpp"

namespace varn_storage::local {

using Partition = std::array<uint8_t, 16>;

inline constexpr uint32_t kFragmentSizeThreshold = 262144;

// Flag bits of an entry that the store reads or sets.
namespace flags {
inline constexpr uint32_t kFragmentList = 0x1;
inline constexpr uint32_t kObliterated = 0x100;
inline constexpr uint32_t kOnRemote = 0x40000;
inline constexpr uint32_t kPayloadStored = 0x100000;
inline constexpr uint32_t kPayloadBits = 0x2303FF;
inline constexpr uint32_t kEntryBits = 0x1C0000;
}  // namespace flags

enum MatchKind : uint32_t { MatchNone = 0, MatchHash = 1, MatchPartition = 2, MatchFull = 3 };
std::string_view match_kind_name(MatchKind k) noexcept;

// The fragment header is the interface's record: one type from the codecs to
// the store.
using varn::Fragment;

// The 32-byte payload record of an entry.
struct ImmutableData {
    uint32_t flags = 0;
    uint32_t size_payload = 0;
    uint64_t size_content = 0;
    uint32_t pack_offset = 0;
    uint32_t pack_file = 0;
    uint64_t last_access = 0;
    friend bool operator==(const ImmutableData&, const ImmutableData&) = default;

    // Makes this record use the payload of `source`.
    void repoint(const ImmutableData& source) noexcept;
    std::string debug_string() const;
};
static_assert(sizeof(ImmutableData) == 32);

ImmutableData data_of(const ImmutableStoreEntry& e) noexcept;
void set_data(ImmutableStoreEntry& e, const ImmutableData& d) noexcept;
Partition partition_of(const ImmutableStoreEntry& e) noexcept;
varn_base::Address address_of(const ImmutableStoreEntry& e) noexcept;
ImmutableStoreEntry make_entry(const Partition& p, const varn_base::Address& a, const ImmutableData& d) noexcept;
std::string debug_string(const ImmutableStoreEntry& e);
// Order of the bucket index: hash, then partition, then context.
int compare_entries(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b) noexcept;

struct ImmutableTraits;
using ImmutableBucket = Bucket<ImmutableTraits>;
using ImmutableGroup = StoreGroup<ImmutableTraits>;

struct ImmutableGroupExtra {
    std::unique_ptr<packstore::Packstore> pack;
    // Locations (pack_file, pack_offset) whose payload compaction failed to
    // read: the pack file is left alone until verify settles them.
    std::mutex unreadable_lock;
    std::set<std::pair<uint32_t, uint32_t>> unreadable;
    std::mutex write_back_lock;
    std::optional<varn_base::runtime::JoinHandle<void>> write_back;
};

struct ImmutableTraits {
    using Entry = ImmutableStoreEntry;
    using Error = LocalStoreError;
    using Extra = ImmutableGroupExtra;
    static constexpr size_t kEntryChunk = 32;
    static constexpr size_t kIndexChunk = 256;
    static constexpr uint32_t kCurrentFormat = 5;
    static uint8_t selector(const Entry& e) noexcept { return e.bytes[1]; }
    static int compare(const Entry& a, const Entry& b) noexcept { return compare_entries(a, b); }
    static std::expected<BucketContents<ImmutableTraits>, LocalStoreError> read_bucket(const std::filesystem::path& p);
    static std::expected<void, LocalStoreError> write_bucket(const std::filesystem::path& p, const ImmutableBucket& b,
                                                             uint32_t version, bool durable);
    static std::expected<void, LocalStoreError> before_commit(ImmutableGroup& g, bool durable);
};

// A lookup in a bucket (the caller holds its lock).
struct BucketMatch {
    uint64_t position = 0;  // place in the sorted index
    uint64_t insert_at = 0;
    MatchKind kind = MatchNone;
};
BucketMatch find(const ImmutableBucket& bucket, const Partition& partition, const varn_base::Address& address,
                 MatchKind requested);

// For each pack file id (element id - 1), the end of the highest payload
// that the group's bucket files on disk place in it.
std::vector<uint64_t> referenced_pack_extents(const std::filesystem::path& group_folder);

struct QueryResult {
    uint64_t group = 0;
    ImmutableData data;
    MatchKind kind = MatchNone;
};

struct ObliterateCounters {
    std::atomic<uint64_t> fragments{0};
    std::atomic<uint64_t> payloads{0};
};

struct ImmutableStoreOptions {
    std::optional<std::filesystem::path> root;
    uint64_t write_back_delay_secs = 5;
    uint64_t eviction_target_percent = 70;
    uint64_t compaction_target_percent = 70;
    uint64_t compaction_parallelism = 8;
    uint64_t initial_level = 1;
    uint64_t bucket_entry_limit = 1000;
    bool allow_unproven_dedup = true;
    bool maintenance_flag = true;
    bool tag_loaded_records = false;
    bool write_back_tagged_records = false;
    bool verify_write = false;
    bool track_access_time = false;
    // Starts the delayed write-back of changed groups on the runtime. Off for
    // tools and tests that write only through `flush`.
    bool delayed_write_back = true;
    // Where VARN_IMMUTABLE_STORE_VERIFY_WRITE is read; none reads the process
    // environment.
    varn_base::EnvLookup env;
    // Decompresses a stored payload for the check after a write; the
    // store's own codecs when empty.
    std::function<std::expected<std::vector<uint8_t>, std::string>(const Fragment&, std::span<const uint8_t>)>
        decompress;
};

// The options every repository store (a working copy's own, a shared one)
// is opened with: write-back after 5 s, eviction and compaction targets of
// 70 %, 8 compaction tasks, level 1, 1000 entries a bucket.
ImmutableStoreOptions repository_store_options(std::optional<std::filesystem::path> root, bool verify_write);

// Counts of the store's entries and pack bytes against the repository's
// limits; crossing a limit the first time calls the maintenance hook once.
class MaintenanceTracker {
public:
    using Hook = std::function<void(bool bytes)>;
    void set_limits(uint64_t max_size, uint64_t max_capacity, bool mode);
    void set_hook(Hook hook);
    void add_entries(uint64_t n);
    void add_bytes(uint64_t n);
    uint64_t entries() const noexcept { return entries_.load(std::memory_order_relaxed); }
    uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> entries_{0}, bytes_{0}, max_size_{0}, max_capacity_{0};
    std::atomic<bool> mode_{false}, started_entries_{false}, started_bytes_{false};
    std::mutex hook_lock_;
    Hook hook_;
};

class LocalImmutableStore : public std::enable_shared_from_this<LocalImmutableStore> {
public:
    static std::expected<std::shared_ptr<LocalImmutableStore>, StorageError> open(ImmutableStoreOptions options);
    // The repository's entry: opens, sets the limits, preloads on request.
    static std::expected<std::shared_ptr<LocalImmutableStore>, StorageError> open_for_repository(
        std::optional<uint64_t> max_capacity, std::optional<uint64_t> max_size, ImmutableStoreOptions options,
        bool preload);
    ~LocalImmutableStore();

    std::expected<MatchKind, StorageError> query(const Partition& p, const varn_base::Address& a, MatchKind k);
    std::expected<std::vector<MatchKind>, StorageError> query_many(const Partition& p,
                                                                   const std::vector<varn_base::Address>& as,
                                                                   MatchKind k);
    std::expected<std::pair<Fragment, MatchKind>, StorageError> get_metadata(const Partition& p,
                                                                              const varn_base::Address& a, MatchKind k);
    std::expected<std::pair<Fragment, varn_base::Bytes>, StorageError> get(const Partition& p,
                                                                            const varn_base::Address& a, MatchKind k);
    std::expected<void, StorageError> put(const Partition& p, const varn_base::Address& a, Fragment f,
                                          std::optional<varn_base::Bytes> payload, bool force);
    std::expected<void, StorageError> obliterate(const Partition& p, const varn_base::Address& a,
                                                 ObliterateCounters& counters);
    std::expected<void, StorageError> copy(const Partition& source_partition, const varn_base::Address& source,
                                           const Partition& target_partition,
                                           const varn_base::AddressContext& target_context, bool remote_held);
    // Writes every changed bucket; `durable` also syncs pack files, bucket
    // files, level files and folders before it returns.
    std::expected<void, StorageError> flush(bool durable);
    std::expected<void, LocalStoreError> flush_group(uint32_t group, bool durable);
    std::vector<uint32_t> dirty_groups() const;
    // The groups a flush visits: changed ones, and for a durable flush also
    // those with files written without a sync since the last durable flush.
    std::vector<uint32_t> groups_to_flush(bool durable) const;
    // The delayed write-back of one group.
    void write_back_group(uint32_t group);
    // True when bucket b of the group can be read-locked now.
    bool try_read_bucket(uint32_t group, uint32_t b);
    uint64_t entry_count();
    std::expected<void, StorageError> repository_stats(const std::array<uint8_t, 16>& id);
    void stop();
    bool stop_requested() const noexcept { return stop_requested_.load(); }
    std::expected<void, LocalStoreError> load_all();
    uint64_t total_pack_size();

    std::expected<QueryResult, LocalStoreError> query_entry(const Partition& p, const varn_base::Address& a,
                                                            MatchKind k);
    std::expected<varn_base::Bytes, LocalStoreError> read_payload(uint32_t group, const ImmutableData& d);

    const ImmutableStoreOptions& options() const noexcept { return options_; }
    const std::optional<std::filesystem::path>& folder() const noexcept { return folder_; }
    ImmutableGroup& group(uint32_t g) { return *groups_[g]; }
    MaintenanceTracker& tracker() noexcept { return *tracker_; }

    // Store maintenance (store_maintenance.hpp): one eviction and one
    // compaction step at a time; `stop` waits for both.
    std::mutex& eviction_lock() noexcept { return eviction_lock_; }
    std::mutex& compaction_lock() noexcept { return compaction_lock_; }
    std::atomic<uint64_t>& compacted_bytes() noexcept { return compacted_bytes_; }
    const metrics::StoreMetrics& store_metrics() const noexcept { return metrics_; }

private:
    explicit LocalImmutableStore(ImmutableStoreOptions options);

    // Takes bucket `b`'s lock for the address's group, choosing again when a
    // fan-out changed the level meanwhile, and loads the bucket on first use.
    template <class Lock>
    struct BucketGuard {
        std::shared_lock<std::shared_mutex> gate;  // released last
        Lock lock;
        ImmutableGroup::Cell* cell = nullptr;
    };
    template <class Lock>
    std::expected<BucketGuard<Lock>, LocalStoreError> lock_bucket(uint32_t g, uint8_t selector);
    std::expected<void, LocalStoreError> put_entry(const Partition& p, const varn_base::Address& a,
                                                   const Fragment& f, std::optional<varn_base::Bytes> payload,
                                                   bool force);
    std::expected<void, StorageError> obliterate_depth(const Partition& p, const varn_base::Address& a,
                                                       ObliterateCounters& counters, int depth);
    void schedule_write_back(uint32_t g);

    ImmutableStoreOptions options_;
    std::optional<std::filesystem::path> folder_;
    fs_util::Fd lock_;
    std::array<std::unique_ptr<ImmutableGroup>, 256> groups_;
    std::shared_ptr<MaintenanceTracker> tracker_;
    std::mutex load_mutex_;
    bool loaded_ = false;
    metrics::StoreMetrics metrics_;
    std::mutex eviction_lock_;
    std::mutex compaction_lock_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<uint64_t> compacted_bytes_{0};
};
using ImmutableStore = LocalImmutableStore;

class MaintenanceProgress;

// The handle engine code holds. Copies share the store; each operation keeps
// its own reference while it runs.
class ImmutableStoreInterface {
public:
    explicit ImmutableStoreInterface(std::shared_ptr<LocalImmutableStore> store) : store_(std::move(store)) {}

    static varn_base::Task<std::expected<ImmutableStoreInterface, StorageError>> open_for_repository(
        std::optional<uint64_t> max_capacity, std::optional<uint64_t> max_size, ImmutableStoreOptions options,
        bool preload);

    const std::shared_ptr<LocalImmutableStore>& store() const noexcept { return store_; }

    static const void* type_id() noexcept;
    bool flag_true() const noexcept { return true; }
    varn_base::Task<bool> wait_idle(uint64_t secs, uint32_t nanos) const;
    varn_base::Task<std::expected<MatchKind, StorageError>> query(Partition p, varn_base::Address a, MatchKind k) const;
    varn_base::Task<std::expected<std::vector<MatchKind>, StorageError>> query_many(
        Partition p, std::vector<varn_base::Address> as, MatchKind k) const;
    varn_base::Task<std::expected<std::pair<Fragment, MatchKind>, StorageError>> get_metadata(Partition p,
                                                                                               varn_base::Address a,
                                                                                               MatchKind k) const;
    varn_base::Task<std::expected<std::pair<Fragment, varn_base::Bytes>, StorageError>> get(Partition p,
                                                                                             varn_base::Address a,
                                                                                             MatchKind k) const;
    varn_base::Task<std::expected<void, StorageError>> put(Partition p, varn_base::Address a, Fragment f,
                                                           std::optional<varn_base::Bytes> payload, bool force) const;
    varn_base::Task<std::expected<void, StorageError>> obliterate(Partition p, varn_base::Address a,
                                                                  std::shared_ptr<ObliterateCounters> c) const;
    // Store maintenance (store_maintenance.hpp) on the blocking pool. `mode`
    // and `pass_option` are not read by this store.
    varn_base::Task<std::expected<uint64_t, StorageError>> evict_oldest(
        uint64_t capacity, bool mode, std::shared_ptr<MaintenanceProgress> observer = {}) const;
    varn_base::Task<std::expected<std::optional<uint64_t>, StorageError>> compact_packfiles(
        uint64_t max_size, std::optional<uint64_t> resume, bool pass_option,
        std::shared_ptr<MaintenanceProgress> observer = {}) const;
    varn_base::Task<std::optional<uint64_t>> compaction_resume_point() const;
    varn_base::Task<std::expected<void, StorageError>> stop() const;
    std::nullptr_t value_none() const noexcept { return nullptr; }
    // `option` != 0 makes the flush durable.
    varn_base::Task<std::expected<void, StorageError>> flush(uint8_t option) const;
    varn_base::Task<uint64_t> entry_count() const;
    varn_base::Task<std::expected<void, StorageError>> repository_stats(std::array<uint8_t, 16> id) const;
    // Reads back every payload; with `heal` removes the entries that fail.
    // Always succeeds (failures are logged).
    varn_base::Task<std::expected<void, StorageError>> verify(bool heal) const;
    varn_base::Task<std::expected<void, StorageError>> copy(Partition source_partition, varn_base::Address source,
                                                            Partition target_partition,
                                                            varn_base::AddressContext target_context,
                                                            bool remote_held) const;

private:
    std::shared_ptr<LocalImmutableStore> store_;
};

}  // namespace varn_storage::local
