// The local mutable store: bucket file format, operations, open.
#include "varn_storage/local/mutable_store.hpp"
#include "varn_storage/local/group_work.hpp"
#include "local/bucket_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_base/time.hpp"
#include "varn_storage/failpoint.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

using varn_base::IoError;
using varn_base::IoErrorKind;
using varn_error_set::foreign_error;
namespace msg = varn_storage::messages;
namespace kind = varn_error_set::kind;

namespace {
constexpr std::string_view kTarget = "varn_storage::local::mutable_store";
// The clean-up of a temporary file logs under the immutable store's target:
// both stores share that guard's message.
constexpr std::string_view kTempTarget = "varn_storage::local::immutable_store";
constexpr uint64_t kHeader = 16;
constexpr uint64_t kPerEntry = 4 + 80;

using Contents = BucketContents<MutableTraits>;

MutableStoreError io_fail(IoError e, std::string_view message,
                          std::source_location where = std::source_location::current()) {
    return MutableStoreError(foreign_error(std::move(e), message, where));
}

constexpr bucket_file::Texts kBucketTexts{
    kTarget, "mutable", "entries repopulate from the immutable store / remote on next sync."};

std::expected<Contents, MutableStoreError> reset_corrupt(const std::filesystem::path& path, const std::string& reason) {
    return bucket_file::reset_corrupt<Contents, MutableStoreError>(path, reason, kBucketTexts, msg::kMutableRemoveCorrupt);
}

bool is_zero(const MutableValue& v) noexcept {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

MutableEntry make_entry(const MutablePartition& p, const MutableKey& key, uint32_t key_type,
                        const MutableValue& value) noexcept {
    MutableEntry e;
    std::memcpy(e.bytes.data(), p.data(), 16);
    std::memcpy(e.bytes.data() + 16, key.data(), 32);
    e.bytes[18] = static_cast<uint8_t>(key_type & 0xFF);
    std::memcpy(e.bytes.data() + 48, value.data(), 32);
    return e;
}

struct Found {
    size_t position = 0;
    bool found = false;
};
Found find_entry(const MutableBucket& bucket, const MutableEntry& probe) {
    const size_t at = bucket.lower_bound(probe);
    if (at < bucket.len() && compare_mutable_entries(bucket.at_sorted(at), probe) == 0) return {at, true};
    return {at, false};
}

varn_error_set::kind::AddressNotFound not_found(const MutableKey& key) {
    varn_base::Address a;
    std::memcpy(a.hash.bytes.data(), key.data(), 32);
    return kind::AddressNotFound{a};
}

varn_base::Task<void> delayed_write_back(std::weak_ptr<LocalMutableStore> weak, uint32_t group, uint32_t bucket,
                                         uint64_t secs) {
    auto wait = varn_base::time::sleep(std::chrono::seconds(secs));
    co_await wait;
    std::shared_ptr<LocalMutableStore> store = weak.lock();
    if (!store) co_return;
    auto job = varn_base::runtime::spawn_blocking([s = std::move(store), group, bucket]() mutable {
        s->write_back_bucket(group, bucket);
        s.reset();
    });
    auto done = co_await std::move(job);
    (void)done;
}

using ReadLock = BucketReadLock;
using WriteLock = BucketWriteLock;
}  // namespace

int compare_mutable_entries(const MutableEntry& a, const MutableEntry& b) noexcept {
    if (int c = std::memcmp(a.key(), b.key(), 32)) return c;
    return std::memcmp(a.partition(), b.partition(), 16);
}

std::string_view mutable_store_version_name(MutableStoreVersion v) noexcept {
    switch (v) {
        case MutableStoreVersion::Initial: return "Initial";
        case MutableStoreVersion::TypedItems: return "TypedItems";
        case MutableStoreVersion::LazyFanOut: return "LazyFanOut";
    }
    return "Initial";
}

// ---------------------------------------------------------------- bucket files

std::expected<Contents, MutableStoreError> MutableTraits::read_bucket(const std::filesystem::path& path) {
    auto fd = fs_util::open_regular(path);
    if (!fd) {
        if (fd.error().kind() == IoErrorKind::NotFound) return Contents{};
        // Not a regular file (a FIFO, a link, a folder): damaged, as an
        // unreadable file is.
        if (fd.error().kind() == IoErrorKind::InvalidData) return reset_corrupt(path, fd.error().to_string());
        return std::unexpected(io_fail(fd.error(), msg::kMutableOpenRead));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return reset_corrupt(path, fmt::format("read metadata: {}", IoError::last_os_error().to_string()));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kHeader) return reset_corrupt(path, fmt::format("file size {} smaller than header size {}", size, kHeader));
    if (size - kHeader < kPerEntry) return Contents{};
    const uint64_t n = (size - kHeader) / kPerEntry;
    uint8_t header[16];
    if (auto r = fs_util::read_exact(fd->get(), header); !r)
        return reset_corrupt(path, fmt::format("read header: {}", r.error().to_string()));
    uint32_t version, count;
    std::memcpy(&version, header, 4);
    std::memcpy(&count, header + 8, 4);
    if (version >= 4 && version <= 65534)
        return std::unexpected(io_fail(
            IoError::custom(IoErrorKind::Other,
                            "Incompatible store version encountered, please update your client to the latest version"),
            msg::kBucketLoad));
    if (count != static_cast<uint32_t>(n))
        return reset_corrupt(
            path, fmt::format("mutable store bucket header has invalid count {} when expecting {}", count, static_cast<uint32_t>(n)));
    // n is bounded by the file's size: nothing below allocates more than the
    // file holds.
    Contents c;
    auto index = varn_base::GrowVec<uint32_t, MutableTraits::kIndexChunk>::read_from(fd->get(), n);
    if (!index) return reset_corrupt(path, fmt::format("read sorted index: {}", index.error().to_string()));
    c.index = std::move(*index);
    auto entries = varn_base::GrowVec<MutableEntry, MutableTraits::kEntryChunk>::read_from(fd->get(), n);
    if (!entries) return reset_corrupt(path, fmt::format("read entries: {}", entries.error().to_string()));
    c.entries = std::move(*entries);
    // Entries under one key cannot be told apart: such a file is reset.
    if (!bucket_file::repair_index(c, compare_mutable_entries, true, kBucketTexts, path))
        return reset_corrupt(path, "sorted index does not list distinct entries in key order");
    return c;
}

std::expected<void, MutableStoreError> MutableTraits::write_bucket(const std::filesystem::path& path,
                                                                   const MutableBucket& bucket, uint32_t version,
                                                                   bool durable) {
    // Always through a temporary file and a rename, also when not durable: a
    // torn bucket would be reset and lose every record in it.
    static constexpr bucket_file::WriteSteps kSteps{
        msg::kMutableOpenWrite, msg::kMutableWriteHeader, msg::kMutableWriteIndex, msg::kMutableWriteEntries,
        msg::kMutableSync,      msg::kMutableRename,      msg::kMutableCountMismatch, "mutable_mid_bucket_write",
        "mutable_after_bucket_rename"};
    return bucket_file::write_via_temp<MutableStoreError>(path, bucket, version, durable, kSteps);
}

// ---------------------------------------------------------------- open

LocalMutableStore::~LocalMutableStore() {
    for (auto& g : groups_) g.reset();
}

std::expected<void, MutableStoreError> LocalMutableStore::write_version(MutableStoreVersion v) {
    if (!folder_) return {};
    const uint32_t raw = static_cast<uint32_t>(v);
    uint8_t bytes[4];
    std::memcpy(bytes, &raw, 4);
    // Replaced whole and synced: a torn version file would make the next
    // open take a current store for one that needs the typed-items upgrade.
    if (auto r = fs_util::replace_file(*folder_ / "version", bytes, true); !r)
        return std::unexpected(io_fail(r.error(), msg::kMutableUpgrade));
    return {};
}

std::expected<std::shared_ptr<LocalMutableStore>, MutableStoreError> LocalMutableStore::open(
    MutableStoreOptions options) {
    std::shared_ptr<LocalMutableStore> store(new LocalMutableStore(std::move(options)));
    const auto& opts = store->options_;
    const uint64_t default_level = fan_out::is_valid_level(opts.default_level) ? opts.default_level : 1;
    if (!opts.root) {
        for (uint32_t g = 0; g < 256; ++g)
            store->groups_[g] = std::make_unique<MutableGroup>(default_level, 0, opts.entry_limit, 3);
        return store;
    }
    auto outer = [](MutableStoreError e) {
        return std::unexpected(varn_error_set::forward_error<MutableStoreError>(std::move(e), msg::kCreateDataStore));
    };
    std::filesystem::path dir = *opts.root / "mutable";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) (void)fs_util::create_dirs_durable(dir);
    auto canonical = std::filesystem::canonical(dir, ec);
    if (!ec) dir = canonical;
    store->folder_ = dir;
    auto lock = fs_util::lock_directory(dir);
    if (!lock) return outer(io_fail(lock.error(), msg::kMutableLock));
    store->lock_ = std::move(*lock);

    const bool existing = std::filesystem::exists(dir / "index", ec) && !ec;
    MutableStoreVersion version = MutableStoreVersion::Initial;
    bool opened_file = false;
    {
        auto fd = fs_util::open_regular(dir / "version");
        if (fd) {
            opened_file = true;
            uint8_t bytes[4];
            if (auto r = fs_util::read_exact(fd->get(), bytes); r) {
                uint32_t raw;
                std::memcpy(&raw, bytes, 4);
                if (raw == 2) version = MutableStoreVersion::TypedItems;
                if (raw == 3) version = MutableStoreVersion::LazyFanOut;
            }
        }
    }
    if (opened_file && version == MutableStoreVersion::Initial)
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Mutable store NOT at latest version: {}",
                              mutable_store_version_name(version));
    if (version == MutableStoreVersion::Initial) {
        auto r = store->write_version(existing ? MutableStoreVersion::Initial : MutableStoreVersion::LazyFanOut);
        if (!r) return outer(std::move(r.error()));
        store->needs_upgrade_.store(existing);
    }

    uint64_t levels[256], on_disk[256];
    bool any_level_file = false;
    for (uint32_t g = 0; g < 256; ++g) {
        const auto gdir = group_dir(dir, g);
        if (std::filesystem::exists(gdir, ec)) {
            auto rec = fan_out::recover_pending_level(gdir, false);
            if (!rec) return outer(io_fail(rec.error(), msg::kRecoverPendingLevel));
            fan_out::remove_stale_new_files(gdir);
        }
        auto lvl = fan_out::read_group_level(gdir);
        if (!lvl) return outer(io_fail(lvl.error(), msg::kReadLevelMarker));
        if (*lvl) {
            // A level file that bucket files contradict would hide their
            // entries: the files win.
            levels[g] = on_disk[g] = fan_out::settle_level_against_files(gdir, **lvl, {80, 17});
            any_level_file = true;
        } else {
            on_disk[g] = 0;
            levels[g] = existing ? 256 : default_level;
        }
    }
    const uint32_t format =
        existing && !any_level_file && version == MutableStoreVersion::TypedItems ? 2u : 3u;
    for (uint32_t g = 0; g < 256; ++g)
        store->groups_[g] = std::make_unique<MutableGroup>(levels[g], on_disk[g], opts.entry_limit, format);
    if (opts.migrate) {
        if (auto r = store->upgrade_to_typed_items(opts.migrate); !r) return outer(std::move(r.error()));
    }
    return store;
}

std::expected<void, MutableStoreError> LocalMutableStore::upgrade_to_typed_items(const MutableMigration& migrate) {
    if (!needs_upgrade() || !migrate) return {};
    for (uint32_t g = 0; g < 256; ++g) {
        if (auto r = preload_group(g); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = migrate(*this); !r)
        return std::unexpected(varn_error_set::forward_error<MutableStoreError>(std::move(r.error()), msg::kMutableUpgrade));
    if (auto r = flush(true); !r)
        return std::unexpected(varn_error_set::forward_error<MutableStoreError>(std::move(r.error()), msg::kMutableUpgrade));
    if (auto r = write_version(MutableStoreVersion::TypedItems); !r) return std::unexpected(std::move(r.error()));
    clear_needs_upgrade();
    return {};
}

// ---------------------------------------------------------------- operations

template <class Lock>
std::expected<LocalMutableStore::Locked<Lock>, MutableStoreError> LocalMutableStore::lock_bucket(
    uint32_t g, uint8_t selector, uint32_t& bucket_number) {
    MutableGroup& group = *groups_[g];
    for (;;) {
        // The group's gate first: a fan-out takes it exclusively.
        GateReadLock gate(group.gate);
        const uint64_t lvl = group.level.load(std::memory_order_acquire);
        const uint32_t b = group.bucket_of(selector, lvl);
        auto& cell = group.slot(b);
        Lock lock(cell.lock);
        if (group.level.load(std::memory_order_acquire) != lvl) continue;
        if (!cell.bucket.loaded && folder_) {
            if constexpr (std::is_same_v<Lock, ReadLock>) {
                lock.unlock();
                WriteLock wl(cell.lock);
                if (group.level.load(std::memory_order_acquire) != lvl) continue;
                auto n = load_bucket(group, *folder_, g, b, cell.bucket);
                if (!n) return std::unexpected(std::move(n.error()));
                continue;
            } else {
                auto n = load_bucket(group, *folder_, g, b, cell.bucket);
                if (!n) return std::unexpected(std::move(n.error()));
            }
        }
        bucket_number = b;
        return Locked<Lock>{std::move(gate), &cell, std::move(lock)};
    }
}

void LocalMutableStore::mark_dirty(uint32_t g, uint32_t b) {
    if (groups_[g]->dirty[b].exchange(1, std::memory_order_acq_rel)) return;
    if (options_.write_back_delay_secs == 0 || !folder_) return;
    std::lock_guard l(write_back_lock_);
    if (write_backs_.empty()) write_backs_.resize(256 * 256);
    auto& slot = write_backs_[g * 256 + b];
    if (slot && slot->is_finished()) slot.reset();
    if (slot) return;
    slot = varn_base::runtime::spawn(delayed_write_back(weak_from_this(), g, b, options_.write_back_delay_secs));
}

void LocalMutableStore::write_back_bucket(uint32_t g, uint32_t) {
    if (!folder_) return;
    // Through the group flush: bucket files of a new level must never appear
    // without their level.
    (void)flush_group(g, false);
}

std::expected<MutableValue, StorageError> LocalMutableStore::load(const MutablePartition& partition,
                                                                 const MutableKey& key, uint32_t key_type) {
    const MutableEntry probe = make_entry(partition, key, key_type, {});
    uint32_t b = 0;
    auto locked = lock_bucket<ReadLock>(key[0], probe.bytes[17], b);
    if (!locked)
        return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(locked.error()), msg::kMutableGet));
    MutableGroup::Cell* cell = locked->cell;
    const Found f = find_entry(cell->bucket, probe);
    if (f.found) {
        MutableValue v = cell->bucket.at_sorted(f.position).value_array();
        if (!is_zero(v)) return v;
    }
    return varn_error_set::fail(not_found(key));
}

std::expected<void, StorageError> LocalMutableStore::store(const MutablePartition& partition, const MutableKey& key,
                                                           uint32_t key_type, const MutableValue& value) {
    const MutableEntry probe = make_entry(partition, key, key_type, value);
    uint32_t b = 0;
    auto locked = lock_bucket<WriteLock>(key[0], probe.bytes[17], b);
    if (!locked) return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(locked.error()), msg::kMutableStore));
    MutableBucket& bucket = locked->cell->bucket;
    const Found f = find_entry(bucket, probe);
    if (f.found) {
        MutableEntry& e = bucket.at_sorted(f.position);
        if (e.value_array() == value) return {};
        e.set_value(value);
    } else {
        if (is_zero(value)) return {};
        bucket.insert_at(f.position, probe);
    }
    mark_dirty(key[0], b);
    return {};
}

std::expected<MutableValue, StorageError> LocalMutableStore::compare_and_swap(const MutablePartition& partition,
                                                                             const MutableKey& key, uint32_t key_type,
                                                                             const MutableValue& expected,
                                                                             const MutableValue& value) {
    const MutableEntry probe = make_entry(partition, key, key_type, value);
    uint32_t b = 0;
    auto locked = lock_bucket<WriteLock>(key[0], probe.bytes[17], b);
    if (!locked)
        return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(locked.error()), msg::kMutableCas));
    MutableBucket& bucket = locked->cell->bucket;
    const Found f = find_entry(bucket, probe);
    if (f.found) {
        MutableEntry& e = bucket.at_sorted(f.position);
        const MutableValue previous = e.value_array();
        if (previous != expected) return previous;
        e.set_value(value);
        mark_dirty(key[0], b);
        return previous;
    }
    if (!is_zero(expected)) return MutableValue{};
    bucket.insert_at(f.position, probe);
    mark_dirty(key[0], b);
    return MutableValue{};
}

bool LocalMutableStore::list_group(uint32_t g, const MutablePartition& partition, uint32_t key_type,
                                   const std::function<bool(const MutableListItem&)>& sink) {
    if (key_type == 0) return true;
    const uint8_t type_byte = static_cast<uint8_t>(key_type & 0xFF);
    const MutablePartition zero{};
    const bool any_partition = partition == zero;
    MutableGroup& group = *groups_[g];
    uint64_t lvl = group.level.load(std::memory_order_acquire);
    if (!fan_out::is_valid_level(lvl)) lvl = 256;
    for (uint32_t b = 0; b < lvl; ++b) {
        auto& cell = group.slot(b);
        GateReadLock gate(group.gate);
        ReadLock rl(cell.lock);
        if (!cell.bucket.loaded && folder_) {
            rl.unlock();
            {
                WriteLock wl(cell.lock);
                if (!load_bucket(group, *folder_, g, b, cell.bucket)) return false;
            }
            rl.lock();
        }
        // Every entry of the key type in this bucket: for each value of key
        // byte 1 the bucket covers, the run of that byte, then the sub-run of
        // the key type inside it.
        const MutableBucket& bucket = cell.bucket;
        const uint32_t span = static_cast<uint32_t>(256 / lvl);
        for (uint32_t s = b * span; s < (b + 1) * span && s < 256; ++s) {
            MutableEntry lo{};
            lo.bytes[16] = static_cast<uint8_t>(g);
            lo.bytes[17] = static_cast<uint8_t>(s);
            lo.bytes[18] = type_byte;
            for (size_t at = bucket.lower_bound(lo); at < bucket.len(); ++at) {
                const MutableEntry& e = bucket.at_sorted(at);
                if (e.bytes[16] != g || e.bytes[17] != s || e.bytes[18] != type_byte) break;
                if (!any_partition && std::memcmp(e.partition(), partition.data(), 16) != 0) continue;
                if (!sink({e.key_array(), e.value_array()})) return false;
            }
        }
    }
    return true;
}

std::vector<MutableListItem> LocalMutableStore::list(const MutablePartition& partition, uint32_t key_type) {
    std::vector<MutableListItem> out;
    for (uint32_t g = 0; g < 256; ++g)
        (void)list_group(g, partition, key_type, [&](const MutableListItem& item) {
            out.push_back(item);
            return true;
        });  // a group whose bucket cannot be loaded is skipped
    return out;
}

std::vector<uint32_t> LocalMutableStore::dirty_groups() const {
    std::vector<uint32_t> out;
    for (uint32_t g = 0; g < 256; ++g)
        if (groups_[g]->any_dirty()) out.push_back(g);
    return out;
}

std::expected<void, MutableStoreError> LocalMutableStore::flush_group(uint32_t g, bool durable) {
    if (!folder_) return {};
    return local::flush_group(*groups_[g], *folder_, g, durable);
}

std::expected<void, StorageError> LocalMutableStore::flush(bool durable) {
    if (!folder_) return {};
    const std::vector<uint32_t> groups = dirty_groups();
    if (groups.empty()) return {};
    auto first = flush_groups<MutableStoreError>(groups, [&](uint32_t g) { return flush_group(g, durable); });
    if (first) return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(*first), msg::kFlush));
    return {};
}

std::expected<void, MutableStoreError> LocalMutableStore::preload_group(uint32_t g) {
    if (!folder_) return {};
    MutableGroup& group = *groups_[g];
    for (uint32_t b = 0; b < 256; ++b) {
        auto& cell = group.slot(b);
        GateReadLock gate(group.gate);
        WriteLock wl(cell.lock);
        auto n = load_bucket(group, *folder_, g, b, cell.bucket);
        if (!n) return std::unexpected(varn_error_set::forward_error<MutableStoreError>(std::move(n.error()), "deserialize failed"));
    }
    return {};
}

}  // namespace varn_storage::local
