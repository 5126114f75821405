#pragma once
// The local mutable store: 32-byte values under (16-byte partition, 32-byte
// key) pairs, in the same 256 groups of fan-out bucket files as the
// immutable store, with 80-byte entries. It holds a repository's anchors,
// branch heads and other named records.
//
// On disk, under <root>/mutable:
//   lock                          exclusive flock while the store is open
//   version                       4 bytes, u32 little-endian: 1, 2 or 3
//   index/gg/index_bb             bucket files (16-byte header, u32 sorted
//                                 index, 80-byte entries)
//   index/gg/level[.pending]      fan-out level files
//
// `LocalMutableStore` is the blocking core: each operation runs on the
// calling thread and may wait for bucket locks and files.
// `MutableStoreInterface` is the handle engine code holds; it runs each
// operation on the runtime's blocking pool and returns a task.
//
// Write ordering for callers: a record that names immutable content (a
// branch head, an anchor) may reach the disk only after that content did.
// So: flush the immutable store (durable), then change the mutable records,
// then flush the mutable store (durable).
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "varn_base/channel.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fs_util.hpp"
#include "varn_storage/local/store_group.hpp"

namespace varn_storage::local {

using MutablePartition = std::array<uint8_t, 16>;
using MutableKey = std::array<uint8_t, 32>;
using MutableValue = std::array<uint8_t, 32>;

// One record: partition (0..15), stored key (16..47), value (48..79). The
// stored key is the caller's key with byte 2 replaced by the key type's low
// byte.
struct MutableEntry {
    std::array<uint8_t, 80> bytes{};

    const uint8_t* partition() const noexcept { return bytes.data(); }
    const uint8_t* key() const noexcept { return bytes.data() + 16; }
    const uint8_t* value() const noexcept { return bytes.data() + 48; }
    MutableKey key_array() const noexcept {
        MutableKey k;
        std::memcpy(k.data(), key(), 32);
        return k;
    }
    MutableValue value_array() const noexcept {
        MutableValue v;
        std::memcpy(v.data(), value(), 32);
        return v;
    }
    void set_value(const MutableValue& v) noexcept { std::memcpy(bytes.data() + 48, v.data(), 32); }
};
static_assert(sizeof(MutableEntry) == 80);

// Order of a mutable bucket's index: stored key, then partition.
int compare_mutable_entries(const MutableEntry& a, const MutableEntry& b) noexcept;

enum class MutableStoreVersion : uint32_t { Initial = 1, TypedItems = 2, LazyFanOut = 3 };
std::string_view mutable_store_version_name(MutableStoreVersion v) noexcept;

struct MutableTraits;
using MutableBucket = Bucket<MutableTraits>;
using MutableGroup = StoreGroup<MutableTraits>;

struct MutableGroupExtra {};

struct MutableTraits {
    using Entry = MutableEntry;
    using Error = MutableStoreError;
    using Extra = MutableGroupExtra;
    static constexpr size_t kEntryChunk = 8;
    static constexpr size_t kIndexChunk = 32;
    static constexpr uint32_t kCurrentFormat = 3;
    static uint8_t selector(const Entry& e) noexcept { return e.bytes[17]; }
    static int compare(const Entry& a, const Entry& b) noexcept { return compare_mutable_entries(a, b); }
    static std::expected<BucketContents<MutableTraits>, MutableStoreError> read_bucket(const std::filesystem::path& p);
    static std::expected<void, MutableStoreError> write_bucket(const std::filesystem::path& p, const MutableBucket& b,
                                                               uint32_t version, bool durable);
    static std::expected<void, MutableStoreError> before_commit(MutableGroup&, bool) { return {}; }
};

// One item of a listing: the stored key and the value.
struct MutableListItem {
    MutableKey key{};
    MutableValue value{};
    friend bool operator==(const MutableListItem&, const MutableListItem&) = default;
};

class LocalMutableStore;

// Moves the records of a store of the `Initial` layout to typed items. The
// repository's open supplies it; it gets the open store with every bucket
// loaded.
using MutableMigration = std::function<std::expected<void, StorageError>(LocalMutableStore&)>;

struct MutableStoreOptions {
    std::optional<std::filesystem::path> root;  // none: the store lives in memory
    uint64_t write_back_delay_secs = 0;         // 0: changes wait for `flush`
    uint64_t default_level = 1;
    uint64_t entry_limit = 1000;
    // Runs inside the open when the store needs the typed-items upgrade;
    // none leaves `needs_upgrade` set for the caller.
    MutableMigration migrate = {};
};

class LocalMutableStore : public std::enable_shared_from_this<LocalMutableStore> {
public:
    static std::expected<std::shared_ptr<LocalMutableStore>, MutableStoreError> open(MutableStoreOptions options);
    ~LocalMutableStore();

    std::expected<MutableValue, StorageError> load(const MutablePartition& partition, const MutableKey& key,
                                                   uint32_t key_type);
    std::expected<void, StorageError> store(const MutablePartition& partition, const MutableKey& key,
                                            uint32_t key_type, const MutableValue& value);
    // Returns the value found; the swap took place exactly when it equals
    // `expected`.
    std::expected<MutableValue, StorageError> compare_and_swap(const MutablePartition& partition,
                                                               const MutableKey& key, uint32_t key_type,
                                                               const MutableValue& expected,
                                                               const MutableValue& value);
    // Every record of `key_type` (0 lists nothing) in `partition` (all zero:
    // any partition). A group whose bucket cannot be loaded is skipped.
    std::vector<MutableListItem> list(const MutablePartition& partition, uint32_t key_type);
    // The same for one group, item by item: `sink` runs under the bucket's
    // read lock and returns false to stop. Returns false when the walk
    // stopped early (a bucket that cannot be loaded, or the sink).
    bool list_group(uint32_t group, const MutablePartition& partition, uint32_t key_type,
                    const std::function<bool(const MutableListItem&)>& sink);
    std::expected<void, StorageError> flush(bool durable);
    std::expected<void, MutableStoreError> flush_group(uint32_t group, bool durable);
    std::vector<uint32_t> dirty_groups() const;

    // Stamps the version file (through a temporary file, synced and renamed).
    std::expected<void, MutableStoreError> write_version(MutableStoreVersion v);
    bool needs_upgrade() const noexcept { return needs_upgrade_.load(); }
    // The typed-items upgrade: loads every bucket, runs `migrate`, writes the
    // migrated records durably and only then stamps `TypedItems` (a stamp
    // ahead of the records would hide unmigrated records after a crash).
    // Does nothing unless `needs_upgrade` is set; clears it on success.
    std::expected<void, MutableStoreError> upgrade_to_typed_items(const MutableMigration& migrate);
    void clear_needs_upgrade() noexcept { needs_upgrade_.store(false); }
    // Loads all 256 bucket slots of a group, whatever its level.
    std::expected<void, MutableStoreError> preload_group(uint32_t group);

    // The delayed write-back of one bucket (non-durable).
    void write_back_bucket(uint32_t group, uint32_t bucket);

    const std::optional<std::filesystem::path>& folder() const noexcept { return folder_; }
    MutableGroup& group(uint32_t g) { return *groups_[g]; }
    uint64_t write_back_delay() const noexcept { return options_.write_back_delay_secs; }

private:
    explicit LocalMutableStore(MutableStoreOptions options) : options_(std::move(options)) {}

    // A bucket's lock together with its group's gate (held shared).
    template <class Lock>
    struct Locked {
        std::shared_lock<std::shared_mutex> gate;
        MutableGroup::Cell* cell;
        Lock lock;
    };
    template <class Lock>
    std::expected<Locked<Lock>, MutableStoreError> lock_bucket(uint32_t g, uint8_t selector, uint32_t& bucket_number);
    void mark_dirty(uint32_t g, uint32_t b);

    MutableStoreOptions options_;
    std::optional<std::filesystem::path> folder_;
    fs_util::Fd lock_;
    std::array<std::unique_ptr<MutableGroup>, 256> groups_;
    std::atomic<bool> needs_upgrade_{false};
    std::mutex write_back_lock_;
    std::vector<std::optional<varn_base::runtime::JoinHandle<void>>> write_backs_;
};

// The handle engine code holds. Copies share the store.
class MutableStoreInterface {
public:
    explicit MutableStoreInterface(std::shared_ptr<LocalMutableStore> store) : store_(std::move(store)) {}
    static varn_base::Task<std::expected<MutableStoreInterface, MutableStoreError>> open(MutableStoreOptions options);

    const std::shared_ptr<LocalMutableStore>& store() const noexcept { return store_; }

    varn_base::Task<std::expected<MutableValue, StorageError>> load(MutablePartition partition, MutableKey key,
                                                                    uint32_t key_type) const;
    varn_base::Task<std::expected<void, StorageError>> store(MutablePartition partition, MutableKey key,
                                                             uint32_t key_type, MutableValue value) const;
    varn_base::Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition partition,
                                                                                MutableKey key, uint32_t key_type,
                                                                                MutableValue expected,
                                                                                MutableValue value) const;
    // The items arrive on the returned stream, which ends after the last.
    varn_base::sync::mpsc::Receiver<MutableListItem> list(MutablePartition partition, uint32_t key_type) const;
    varn_base::Task<std::expected<void, StorageError>> flush(bool durable) const;

private:
    std::shared_ptr<LocalMutableStore> store_;
};

}  // namespace varn_storage::local
