#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/group_work.hpp"
#include "varn_storage/local/store_maintenance.hpp"

#include "varn_storage/compress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_base/task_local.hpp"
#include "varn_base/time.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::IoError;
using varn_error_set::fail;
using varn_error_set::fmt_msg;
using varn_error_set::foreign_error;
using varn_error_set::forward;
using varn_error_set::Location;
namespace kind = varn_error_set::kind;
namespace msg = varn_storage::messages;

namespace {
constexpr std::string_view kTarget = "varn_storage::local::immutable_store";
constexpr int kMaxListDepth = 17;

uint64_t now_secs() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool env_verify_write(const varn_base::EnvLookup& env) {
    std::optional<std::string> v;
    if (env) {
        v = env("VARN_IMMUTABLE_STORE_VERIFY_WRITE");
    } else if (const char* raw = std::getenv("VARN_IMMUTABLE_STORE_VERIFY_WRITE")) {
        v = std::string(raw);
    }
    if (!v) return false;
    if (*v == "1") return true;
    std::string lower = *v;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "true";
}

uint64_t clamp_percent(uint64_t p) { return p >= 1 && p <= 99 ? p : 70; }

varn_base::Task<void> delayed_write_back(std::weak_ptr<LocalImmutableStore> weak, uint32_t group, uint64_t secs) {
    auto wait = varn_base::time::sleep(std::chrono::seconds(secs));
    co_await wait;
    std::shared_ptr<LocalImmutableStore> store = weak.lock();
    if (!store) co_return;
    auto job = varn_base::runtime::spawn_blocking([s = std::move(store), group]() mutable {
        s->write_back_group(group);
        s.reset();
    });
    auto done = co_await std::move(job);
    (void)done;
}
}  // namespace

// ---------------------------------------------------------------- tracker

void MaintenanceTracker::set_limits(uint64_t max_size, uint64_t max_capacity, bool mode) {
    max_size_.store(max_size);
    max_capacity_.store(max_capacity);
    mode_.store(mode);
}
void MaintenanceTracker::set_hook(Hook hook) {
    std::lock_guard l(hook_lock_);
    hook_ = std::move(hook);
}
void MaintenanceTracker::add_entries(uint64_t n) {
    const uint64_t total = entries_.fetch_add(n) + n;
    const uint64_t limit = max_capacity_.load();
    if (n == 0 || limit == 0 || total <= limit) return;
    if (started_entries_.exchange(true)) return;
    std::lock_guard l(hook_lock_);
    if (hook_) hook_(false);
}
void MaintenanceTracker::add_bytes(uint64_t n) {
    const uint64_t limit = max_size_.load();
    if (n == 0 || limit == 0) return;
    const uint64_t total = bytes_.fetch_add(n) + n;
    if (total <= limit) return;
    if (started_bytes_.exchange(true)) return;
    std::lock_guard l(hook_lock_);
    if (hook_) hook_(true);
}

// ---------------------------------------------------------------- open

LocalImmutableStore::LocalImmutableStore(ImmutableStoreOptions options)
    : options_(std::move(options)), tracker_(std::make_shared<MaintenanceTracker>()) {}

LocalImmutableStore::~LocalImmutableStore() {
    // The lock goes last: nothing of the store may outlive it on disk.
    for (auto& g : groups_) g.reset();
}

std::expected<std::shared_ptr<LocalImmutableStore>, StorageError> LocalImmutableStore::open(
    ImmutableStoreOptions options) {
    options.eviction_target_percent = clamp_percent(options.eviction_target_percent);
    options.compaction_target_percent = clamp_percent(options.compaction_target_percent);
    if (!options.verify_write) options.verify_write = env_verify_write(options.env);
    std::shared_ptr<LocalImmutableStore> store(new LocalImmutableStore(std::move(options)));
    const auto& opts = store->options_;
    if (opts.root) store->folder_ = *opts.root / "immutable";
    const auto& folder = store->folder_;

    bool had_index = false;
    if (folder) {
        std::error_code ec;
        if (!std::filesystem::exists(*folder, ec)) (void)fs_util::create_dirs_durable(*folder);
        auto lock = fs_util::lock_directory(*folder);
        if (!lock) return std::unexpected(StorageError(foreign_error(lock.error(), "Failed to acquire store lock")));
        store->lock_ = std::move(*lock);
        had_index = std::filesystem::exists(*folder / "index", ec);
    }

    uint64_t levels[256];
    uint64_t on_disk[256];
    bool any_marker = false;
    const uint64_t initial = fan_out::is_valid_level(opts.initial_level) ? opts.initial_level : 1;
    for (uint32_t g = 0; g < 256; ++g) {
        levels[g] = initial;
        on_disk[g] = 0;
        if (!folder) continue;
        const auto dir = group_dir(*folder, g);
        std::error_code ec;
        if (std::filesystem::exists(dir, ec)) {
            auto rec = fan_out::recover_pending_level(dir, false);
            if (!rec)
                return std::unexpected(
                    StorageError(foreign_error(rec.error(), "Failed to recover pending level transition for group")));
            // No marker is left now: ".new" files of a commit that stopped
            // before its marker are stale and must never be moved in.
            fan_out::remove_stale_new_files(dir);
        }
        auto lvl = fan_out::read_group_level(dir);
        if (!lvl) return std::unexpected(StorageError(foreign_error(lvl.error(), "Failed to read level marker for group")));
        if (*lvl) {
            // A level file that bucket files contradict would hide their
            // entries: the files win.
            const uint32_t settled = fan_out::settle_level_against_files(dir, **lvl, {96, 1});
            levels[g] = settled;
            on_disk[g] = settled;
            any_marker = true;
        } else {
            levels[g] = had_index ? 256 : initial;
        }
    }
    uint32_t version = 5;
    if (folder && had_index && !any_marker && !packstore::has_old_buckets(*folder / "index")) version = 4;

    std::weak_ptr<MaintenanceTracker> weak_tracker = store->tracker_;
    for (uint32_t g = 0; g < 256; ++g) {
        auto group = std::make_unique<ImmutableGroup>(levels[g], on_disk[g], opts.bucket_entry_limit, version);
        std::optional<std::filesystem::path> gdir;
        if (folder) gdir = group_dir(*folder, g);
        packstore::Packstore::ExtentFloor floor;
        if (gdir) floor = [dir = *gdir] { return referenced_pack_extents(dir); };
        group->extra.pack = std::make_unique<packstore::Packstore>(
            gdir, 1,
            [weak_tracker](uint64_t total) {
                if (auto t = weak_tracker.lock()) t->add_bytes(total);
            },
            std::move(floor));
        store->groups_[g] = std::move(group);
    }
    // A store of the older layout keeps its payloads in one store-wide pack
    // folder; they move into the groups before the store is handed out.
    if (auto upgraded = upgrade_old_packstore(*store); !upgraded) return std::unexpected(std::move(upgraded.error()));
    return store;
}

ImmutableStoreOptions repository_store_options(std::optional<std::filesystem::path> root, bool verify_write) {
    ImmutableStoreOptions options;
    options.root = std::move(root);
    options.write_back_delay_secs = 5;
    options.eviction_target_percent = 70;
    options.compaction_target_percent = 70;
    options.compaction_parallelism = 8;
    options.initial_level = 1;
    options.bucket_entry_limit = 1000;
    options.allow_unproven_dedup = true;
    options.maintenance_flag = true;
    options.tag_loaded_records = false;
    options.write_back_tagged_records = false;
    options.verify_write = verify_write;
    options.track_access_time = false;
    return options;
}

std::expected<std::shared_ptr<LocalImmutableStore>, StorageError> LocalImmutableStore::open_for_repository(
    std::optional<uint64_t> max_capacity, std::optional<uint64_t> max_size, ImmutableStoreOptions options,
    bool preload) {
    auto opened = open(std::move(options));
    if (!opened)
        return std::unexpected(
            varn_error_set::forward_error<StorageError>(std::move(opened.error()), "Failed to create data store for repository."));
    auto store = std::move(*opened);
    store->tracker_->set_limits(max_size.value_or(0), max_capacity.value_or(0), false);
    if (preload) (void)store->load_all();
    return store;
}

// ---------------------------------------------------------------- buckets

template <class Lock>
std::expected<LocalImmutableStore::BucketGuard<Lock>, LocalStoreError> LocalImmutableStore::lock_bucket(
    uint32_t g, uint8_t selector) {
    ImmutableGroup& group = *groups_[g];
    for (;;) {
        std::shared_lock<std::shared_mutex> gate(group.gate);
        const uint64_t lvl = group.level.load(std::memory_order_acquire);
        auto& cell = group.slot(group.bucket_of(selector, lvl));
        Lock lock(cell.lock);
        if (group.level.load(std::memory_order_acquire) != lvl) continue;
        if (!cell.bucket.loaded && folder_) {
            if constexpr (std::is_same_v<Lock, BucketReadLock>) {
                lock.unlock();
                std::unique_lock wl(cell.lock);
                if (group.level.load(std::memory_order_acquire) != lvl) continue;
                auto b = fan_out::bucket_for_selector(lvl, selector);
                auto n = load_bucket(group, *folder_, g, b, cell.bucket);
                if (!n) return std::unexpected(std::move(n.error()));
                tracker_->add_entries(*n);
                continue;
            } else {
                auto b = fan_out::bucket_for_selector(lvl, selector);
                auto n = load_bucket(group, *folder_, g, b, cell.bucket);
                if (!n) return std::unexpected(std::move(n.error()));
                tracker_->add_entries(*n);
            }
        }
        return BucketGuard<Lock>{std::move(gate), std::move(lock), &cell};
    }
}

using ReadLock = BucketReadLock;
using WriteLock = BucketWriteLock;

std::expected<void, LocalStoreError> LocalImmutableStore::load_all() {
    std::lock_guard l(load_mutex_);
    if (loaded_) return {};
    std::mutex first_lock;
    std::optional<LocalStoreError> first;
    auto record = [&](LocalStoreError e) {
        std::lock_guard fl(first_lock);
        if (!first) first.emplace(std::move(e));
    };
    std::atomic<bool> pack_failed{false};
    if (folder_) {
        // Groups load in parallel; a bucket that fails stays unloaded while
        // the others load, a pack folder that fails stops the start of further
        // groups. The first failure is returned.
        std::atomic<uint32_t> next{0};
        auto worker = [&] {
            for (uint32_t g; !pack_failed.load() && (g = next.fetch_add(1)) < 256;) {
                ImmutableGroup& group = *groups_[g];
                if (auto r = group.extra.pack->load(); !r) {
                    record(varn_error_set::forward_error<LocalStoreError>(std::move(r.error()), msg::kBucketLoad));
                    pack_failed.store(true);
                    break;
                }
                const uint64_t lvl = group.level.load();
                for (uint32_t b = 0; b < lvl; ++b) {
                    auto& cell = group.slot(b);
                    GateReadLock gate(group.gate);
                    WriteLock wl(cell.lock);
                    auto n = load_bucket(group, *folder_, g, b, cell.bucket);
                    if (!n) {
                        record(std::move(n.error()));
                        continue;
                    }
                    tracker_->add_entries(*n);
                }
            }
        };
        // The helpers work for the caller's engine call: a limit they pass
        // reports to that call.
        const auto context = varn_base::task_local::get();
        auto in_context = [&] {
            if (context)
                varn_base::task_local::sync_scope(*context, worker);
            else
                worker();
        };
        std::vector<std::jthread> pool;
        for (int t = 1; t < 16; ++t) pool.emplace_back(in_context);
        worker();
    }
    loaded_ = true;
    if (first) return std::unexpected(std::move(*first));
    return {};
}

uint64_t LocalImmutableStore::total_pack_size() {
    uint64_t total = 0;
    for (auto& g : groups_)
        if (auto s = g->extra.pack->size()) total += *s;
    return total;
}

// ---------------------------------------------------------------- lookups

std::expected<QueryResult, LocalStoreError> LocalImmutableStore::query_entry(const Partition& p, const Address& a,
                                                                             MatchKind k) {
    if (k == MatchNone) return std::unexpected(LocalStoreError::internal("Invalid query"));
    const uint32_t g = a.hash.bytes[0];
    auto locked = lock_bucket<ReadLock>(g, a.hash.bytes[1]);
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto* cell = locked->cell;
    const BucketMatch m = find(cell->bucket, p, a, k);
    QueryResult result{g, {}, m.kind};
    if (m.kind == MatchNone) return result;
    ImmutableStoreEntry& e = cell->bucket.at_sorted(m.position);
    ImmutableData d = data_of(e);
    if (d.flags & flags::kObliterated) {
        result.data = ImmutableData{flags::kObliterated};
        return result;
    }
    if (options_.track_access_time) {
        // Only the read lock is held: the stamp is one atomic word.
        const uint64_t t = now_secs();
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(e.bytes.data() + 88)).store(t, std::memory_order_relaxed);
        d.last_access = t;
        groups_[g]->mark_dirty(fan_out::bucket_for_selector(groups_[g]->level.load(), a.hash.bytes[1]));
    }
    result.data = d;
    return result;
}

std::expected<Bytes, LocalStoreError> LocalImmutableStore::read_payload(uint32_t g, const ImmutableData& d) {
    if (d.pack_file == 0) return std::unexpected(LocalStoreError::internal("Load failed, no data stored locally"));
    // A damaged entry must not make the read allocate gigabytes.
    if (d.size_payload > kFragmentSizeThreshold)
        return std::unexpected(LocalStoreError::from_error(fmt::format(
            "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", d.size_payload, kFragmentSizeThreshold)));
    return forward(groups_[g]->extra.pack->read(d.pack_file, d.pack_offset, d.size_payload), msg::kPackRead);
}

std::expected<MatchKind, StorageError> LocalImmutableStore::query(const Partition& p, const Address& a, MatchKind k) {
    VARN_TRY(r, query_entry(p, a, k), fmt_msg(msg::kQueryEntry, a.hash));
    return r.kind;
}

std::expected<std::vector<MatchKind>, StorageError> LocalImmutableStore::query_many(const Partition& p,
                                                                                    const std::vector<Address>& as,
                                                                                    MatchKind k) {
    std::vector<MatchKind> out;
    out.reserve(as.size());
    for (const Address& a : as) {
        auto r = query(p, a, k);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(*r);
    }
    return out;
}

std::expected<std::pair<Fragment, MatchKind>, StorageError> LocalImmutableStore::get_metadata(const Partition& p,
                                                                                              const Address& a,
                                                                                              MatchKind k) {
    VARN_TRY(r, query_entry(p, a, k), fmt_msg(msg::kQueryEntry, a.hash));
    Fragment f{r.data.flags, r.data.size_payload, r.data.size_content};
    if (r.data.pack_file != 0) f.flags |= flags::kPayloadStored;
    if (options_.tag_loaded_records) f.flags |= flags::kOnRemote;
    return std::pair{f, r.kind};
}

std::expected<std::pair<Fragment, Bytes>, StorageError> LocalImmutableStore::get(const Partition& p, const Address& a,
                                                                                 MatchKind k) {
    VARN_TRY(r, query_entry(p, a, k), fmt_msg(msg::kGetLookup, a.hash));
    if (r.kind != k) return fail(kind::AddressNotFound{a});
    Fragment f{r.data.flags, r.data.size_payload, r.data.size_content};
    if (options_.tag_loaded_records) f.flags |= flags::kOnRemote;
    if (r.data.pack_file == 0) return fail(kind::PayloadNotFound{a.hash});
    if (f.size_payload > kFragmentSizeThreshold)
        return fail(kind::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                                f.size_payload, kFragmentSizeThreshold)});
    VARN_TRY(bytes, read_payload(static_cast<uint32_t>(r.group), r.data), msg::kGetLoadPayload);
    if (bytes.size() != f.size_payload)
        return std::unexpected(StorageError::from_error(fmt::format(
            "fragment payload length mismatch: buffer {} vs size_payload {}", bytes.size(), f.size_payload)));
    return std::pair{f, std::move(bytes)};
}

// ---------------------------------------------------------------- put

std::expected<void, StorageError> LocalImmutableStore::put(const Partition& p, const Address& a, Fragment f,
                                                           std::optional<Bytes> payload, bool force) {
    if (f.flags & 0x200000) f.flags &= 0x1F03FF;
    if (payload) {
        if (f.size_payload > kFragmentSizeThreshold)
            return fail(kind::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                                    f.size_payload, kFragmentSizeThreshold)});
        if (payload->size() != f.size_payload)
            return std::unexpected(StorageError::from_error(fmt::format(
                "fragment payload length mismatch: buffer {} vs size_payload {}", payload->size(), f.size_payload)));
    } else if (f.size_payload > kFragmentSizeThreshold) {
        return fail(kind::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on put",
                                                f.size_payload, kFragmentSizeThreshold)});
    }
    if (force && payload) {
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Force overwrite fragment in local store");
        VARN_TRY_VOID(put_entry(p, a, f, std::move(payload), true), fmt_msg(msg::kPutFirstStore, a.hash));
        return {};
    }
    VARN_TRY(r, query_entry(p, a, MatchFull), fmt_msg(msg::kPutLookup, a.hash));
    if (r.kind != MatchNone && r.data.size_content != f.size_content) {
        if (r.data.flags & flags::kObliterated)
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Overwriting obliterated fragment at {}", a.to_text());
        else
            return std::unexpected(StorageError::internal("Hash collision"));
    }
    Fragment to_store = f;
    if (r.kind == MatchFull) {
        const bool gains_payload = r.data.pack_file == 0 && payload.has_value();
        const bool gains_remote = !(r.data.flags & flags::kOnRemote) && (f.flags & flags::kOnRemote);
        if (!gains_payload && !gains_remote && !force) return {};
        to_store.flags = f.flags | (r.data.flags & flags::kOnRemote);
    }
    VARN_TRY_VOID(put_entry(p, a, to_store, std::move(payload), force), fmt_msg(msg::kPutStore, a.hash));
    return {};
}

std::expected<void, LocalStoreError> LocalImmutableStore::put_entry(const Partition& p, const Address& a,
                                                                    const Fragment& f, std::optional<Bytes> payload,
                                                                    bool force) {
    if (f.size_payload == 0) return std::unexpected(LocalStoreError::internal("Invalid payload"));
    if (f.size_payload > kFragmentSizeThreshold)
        return std::unexpected(LocalStoreError::from_error(fmt::format(
            "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", f.size_payload, kFragmentSizeThreshold)));
    if (payload && payload->size() != f.size_payload)
        return std::unexpected(LocalStoreError::from_error(fmt::format(
            "fragment payload length mismatch on store: buffer {} vs size_payload {}", payload->size(), f.size_payload)));
    const uint32_t g = a.hash.bytes[0];
    ImmutableGroup& group = *groups_[g];
    ImmutableData record;
    {
        auto locked = lock_bucket<WriteLock>(g, a.hash.bytes[1]);
        if (!locked) return std::unexpected(std::move(locked.error()));
        auto* cell = locked->cell;
        ImmutableBucket& bucket = cell->bucket;
        const uint32_t b = group.bucket_of(a.hash.bytes[1], group.level.load());
        const BucketMatch m = find(bucket, p, a, MatchFull);
        ImmutableData existing;
        if (m.kind != MatchNone) {
            existing = data_of(bucket.at_sorted(m.position));
            if (existing.size_content != f.size_content) {
                if (existing.flags & flags::kObliterated)
                    varn_base::log::write(varn_base::log::kWarn, kTarget, "Overwriting obliterated fragment for address: {}",
                                          a.to_text());
                else
                    return std::unexpected(LocalStoreError::from_error(
                        fmt::format("Hash collision in immutable store for {} size {}, previous entry has size {}",
                                    a.hash.fmt_hex(), f.size_content, existing.size_content)));
            }
        }
        if (m.kind == MatchFull) {
            if ((existing.flags ^ f.flags) & flags::kEntryBits) {
                existing.flags = (existing.flags & flags::kPayloadBits) | (f.flags & flags::kEntryBits);
                set_data(bucket.at_sorted(m.position), existing);
                group.mark_dirty(b);
            }
            if ((!force && existing.pack_file != 0) || !payload) return {};
        }
        record = ImmutableData{f.flags, f.size_payload, f.size_content, 0, 0, 0};
        bool write_payload = false;
        if (force && payload) {
            write_payload = true;
        } else if (m.kind != MatchNone && existing.pack_file != 0) {
            if (m.kind == MatchHash && !payload) {
                if (!options_.allow_unproven_dedup) {
                    varn_base::log::write(varn_base::log::kError, kTarget,
                                          "Partial deduplication not allowed without payload proof for {}", a.to_text());
                    return std::unexpected(LocalStoreError::internal("Payload is required"));
                }
            } else {
                record.pack_file = existing.pack_file;
                record.pack_offset = existing.pack_offset;
                record.size_payload = existing.size_payload;
                record.flags = (existing.flags & flags::kPayloadBits) | (f.flags & flags::kEntryBits);
            }
        } else if (payload) {
            write_payload = true;
        } else if (!options_.allow_unproven_dedup) {
            varn_base::log::write(varn_base::log::kError, kTarget,
                                  "Partial deduplication not allowed without payload proof for {}", a.to_text());
            return std::unexpected(LocalStoreError::internal("Payload is required"));
        }
        if (write_payload) {
            VARN_TRY(place, group.extra.pack->store(*payload), msg::kPackWrite);
            record.pack_offset = place.first;
            record.pack_file = place.second;
        }
        record.last_access = now_secs();
        uint64_t at;
        if (m.kind == MatchFull) {
            set_data(bucket.at_sorted(m.position), record);
            at = m.position;
        } else {
            bucket.insert_at(m.insert_at, make_entry(p, a, record));
            at = m.insert_at;
        }
        if (record.pack_file != 0) {
            auto repoint = [&](uint64_t i) {
                ImmutableStoreEntry& n = bucket.at_sorted(i);
                if (!n.hash_equals(a.hash)) return false;
                ImmutableData nd = data_of(n);
                // A tombstone stays one: obliterated content never comes back
                // through another key's put.
                if (nd.flags == flags::kObliterated) return true;
                if (nd.pack_file != record.pack_file || nd.pack_offset != record.pack_offset) {
                    nd.repoint(record);
                    set_data(n, nd);
                }
                return true;
            };
            for (uint64_t i = at; i-- > 0;)
                if (!repoint(i)) break;
            for (uint64_t i = at + 1; i < bucket.len(); ++i)
                if (!repoint(i)) break;
        }
        group.mark_dirty(b);
    }
    payload.reset();
    if (!(record.flags & flags::kOnRemote) || options_.write_back_tagged_records) schedule_write_back(g);
    if (options_.verify_write && record.pack_file != 0 && !(record.flags & flags::kObliterated)) {
        auto fail_verify = [&](std::string text) -> std::expected<void, LocalStoreError> {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Store write verify failed: {}\n{}", text, "");
            return std::unexpected(LocalStoreError::from_error(std::move(text)));
        };
        auto q = query_entry(p, a, MatchFull);
        if (!q) {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Store write verify failed: {}\n{}", q.error().to_string(), "");
            return std::unexpected(varn_error_set::forward_error<LocalStoreError>(std::move(q.error()), msg::kVerifyWrite));
        }
        auto bytes = read_payload(g, q->data);
        if (!bytes) {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Store write verify failed: {}\n{}",
                                  bytes.error().to_string(), "");
            return std::unexpected(varn_error_set::forward_error<LocalStoreError>(std::move(bytes.error()), msg::kVerifyWrite));
        }
        Hash h;
        if (record.flags & 0xFE) {
            std::expected<std::vector<uint8_t>, std::string> content;
            if (options_.decompress) {
                content = options_.decompress(f, bytes->span());
            } else {
                // The store's own codecs by default, so that a compressed
                // payload is checked as thoroughly as a raw one.
                auto d = compress::decompress_new(f, bytes->span());
                if (d)
                    content = d->payload.to_vector();
                else
                    content = std::unexpected(d.error().to_string());
            }
            if (!content) return fail_verify(content.error());
            h = Hash::of(std::span<const uint8_t>(*content));
        } else {
            h = Hash::of(bytes->span());
        }
        if (h != a.hash) {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Store write verify failed: Hash verification failed {} != {}\n{}",
                                  h.fmt_hex(), a.hash.fmt_hex(), "");
            return std::unexpected(LocalStoreError::internal(msg::kVerifyWrite));
        }
    }
    return {};
}

void LocalImmutableStore::schedule_write_back(uint32_t g) {
    if (!options_.delayed_write_back || !folder_) return;
    auto& extra = groups_[g]->extra;
    std::lock_guard l(extra.write_back_lock);
    if (extra.write_back && extra.write_back->is_finished()) extra.write_back.reset();
    if (extra.write_back) return;
    extra.write_back = varn_base::runtime::spawn(delayed_write_back(weak_from_this(), g, options_.write_back_delay_secs));
}

void LocalImmutableStore::write_back_group(uint32_t g) {
    if (!folder_) return;
    // A group whose level differs from the one on disk is written through the
    // fan-out commit: bucket files of a new level must never appear without
    // their level.
    (void)flush_group(g, false);
}

// ---------------------------------------------------------------- obliterate

std::expected<void, StorageError> LocalImmutableStore::obliterate(const Partition& p, const Address& a,
                                                                  ObliterateCounters& counters) {
    return obliterate_depth(p, a, counters, 0);
}

std::expected<void, StorageError> LocalImmutableStore::obliterate_depth(const Partition& p, const Address& a,
                                                                        ObliterateCounters& counters, int depth) {
    const auto started = std::chrono::steady_clock::now();
    varn_base::log::write(varn_base::log::kDebug, kTarget, "Obliterating address {}", a.to_text());
    const uint32_t g = a.hash.bytes[0];
    ImmutableGroup& group = *groups_[g];
    bool lists_done = false;
    for (;;) {
        auto locked = lock_bucket<WriteLock>(g, a.hash.bytes[1]);
        if (!locked)
            return std::unexpected(
                varn_error_set::forward_error<StorageError>(std::move(locked.error()), msg::kObliterateData));
        auto* cell = locked->cell;
        ImmutableBucket& bucket = cell->bucket;
        const BucketMatch m = find(bucket, p, a, MatchFull);
        varn_base::log::write(varn_base::log::kDebug, kTarget, "Lookup match for {}: {}", a.to_text(),
                              match_kind_name(m.kind));
        if (m.kind != MatchFull) return fail(kind::AddressNotFound{a});
        ImmutableData e = data_of(bucket.at_sorted(m.position));
        if ((e.flags & flags::kFragmentList) && e.flags != flags::kObliterated && !lists_done) {
            varn_base::log::write(varn_base::log::kDebug, kTarget, "Payload fragmented, obliterating subfragments");
            // Subfragments may live in this very bucket: the lock is let go
            // while they are visited, and the entry found again afterwards.
            locked->lock.unlock();
            locked->gate.unlock();
            auto listing = read_payload(g, e);
            if (!listing) {
                varn_base::log::write(varn_base::log::kWarn, kTarget, "Failed to load fragment while obliterating address {}: {}",
                                      a.to_text(), listing.error().to_string());
            } else {
                if (depth >= kMaxListDepth)
                    return std::unexpected(StorageError::internal("Fragment list nesting too deep to obliterate"));
                auto bytes = listing->span();
                for (size_t off = 0; off + 40 <= bytes.size(); off += 40) {
                    Address sub{Hash::from_slice(bytes.subspan(off, 32)), a.context};
                    auto r = obliterate_depth(p, sub, counters, depth + 1);
                    if (!r)
                        return std::unexpected(varn_error_set::forward_error<StorageError>(
                            std::move(r.error()), fmt_msg(msg::kObliterate, a)));
                }
            }
            lists_done = true;
            continue;
        }
        bool other_user = false;
        for (uint64_t i = m.position; i-- > 0 && !other_user;) {
            const ImmutableStoreEntry& n = bucket.at_sorted(i);
            if (!n.hash_equals(a.hash)) break;
            if (data_of(n).flags != flags::kObliterated) other_user = true;
        }
        for (uint64_t i = m.position + 1; i < bucket.len() && !other_user; ++i) {
            const ImmutableStoreEntry& n = bucket.at_sorted(i);
            if (!n.hash_equals(a.hash)) break;
            if (data_of(n).flags != flags::kObliterated) other_user = true;
        }
        if (e.flags & flags::kObliterated) {
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Address {} already obliterated", a.to_text());
            return {};
        }
        if (!other_user && e.pack_file != 0 && e.size_payload <= kFragmentSizeThreshold) {
            varn_base::log::write(varn_base::log::kDebug, kTarget,
                                  "Fragment payload has no other references, obliterating from packstore");
            counters.payloads.fetch_add(1);
            auto z = group.extra.pack->obliterate(e.pack_file, e.pack_offset, e.size_payload);
            if (!z)
                return std::unexpected(
                    varn_error_set::forward_error<StorageError>(std::move(z.error()), msg::kObliteratePayload));
        }
        set_data(bucket.at_sorted(m.position), ImmutableData{flags::kObliterated});
        counters.fragments.fetch_add(1);
        group.mark_dirty(group.bucket_of(a.hash.bytes[1], group.level.load()));
        break;
    }
    schedule_write_back(g);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    metrics_.operation_duration.record(
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        metrics::operation_attributes("obliterate", true));
    return {};
}

// ---------------------------------------------------------------- copy

std::expected<void, StorageError> LocalImmutableStore::copy(const Partition& source_partition, const Address& source,
                                                            const Partition& target_partition,
                                                            const varn_base::AddressContext& target_context,
                                                            bool remote_held) {
    const uint32_t g = source.hash.bytes[0];
    ImmutableGroup& group = *groups_[g];
    auto locked = lock_bucket<WriteLock>(g, source.hash.bytes[1]);
    if (!locked)
        return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(locked.error()),
                                                                          fmt_msg(msg::kCopyBucket, source.hash)));
    auto* cell = locked->cell;
    ImmutableBucket& bucket = cell->bucket;
    const uint32_t b = group.bucket_of(source.hash.bytes[1], group.level.load());
    const BucketMatch sm = find(bucket, source_partition, source, MatchFull);
    if (sm.kind != MatchFull) return fail(kind::AddressNotFound{source});
    const ImmutableData s = data_of(bucket.at_sorted(sm.position));
    const Address target{source.hash, target_context};
    const BucketMatch tm = find(bucket, target_partition, target, MatchFull);
    if (tm.kind != MatchFull) {
        ImmutableData d{(s.flags & flags::kPayloadBits) | (s.pack_file ? flags::kPayloadStored : 0u) |
                            (remote_held ? flags::kOnRemote : 0u),
                        s.size_payload, s.size_content, s.pack_offset, s.pack_file, now_secs()};
        bucket.insert_at(tm.insert_at, make_entry(target_partition, target, d));
        group.mark_dirty(b);
        return {};
    }
    ImmutableStoreEntry& te = bucket.at_sorted(tm.position);
    const ImmutableData old = data_of(te);
    ImmutableData t = old;
    t.size_content = s.size_content;
    t.pack_file = s.pack_file;
    t.pack_offset = s.pack_offset;
    t.size_payload = s.size_payload;
    t.flags = (s.flags & flags::kPayloadBits) | (old.flags & flags::kEntryBits);
    if (s.pack_file != 0)
        t.flags |= flags::kPayloadStored;
    else
        t.flags &= ~flags::kPayloadStored;
    if (remote_held) t.flags |= flags::kOnRemote;
    if (t.size_content != old.size_content || t.pack_file != old.pack_file || t.pack_offset != old.pack_offset ||
        t.size_payload != old.size_payload || t.flags != old.flags) {
        t.last_access = now_secs();
        set_data(te, t);
        group.mark_dirty(b);
    }
    return {};
}

// ---------------------------------------------------------------- flush and the rest

std::vector<uint32_t> LocalImmutableStore::dirty_groups() const {
    std::vector<uint32_t> out;
    for (uint32_t g = 0; g < 256; ++g)
        if (groups_[g]->any_dirty()) out.push_back(g);
    return out;
}

std::vector<uint32_t> LocalImmutableStore::groups_to_flush(bool durable) const {
    std::vector<uint32_t> out;
    for (uint32_t g = 0; g < 256; ++g) {
        const ImmutableGroup& group = *groups_[g];
        if (group.any_dirty() || (durable && (group.any_unsynced() || group.extra.pack->has_unsynced())))
            out.push_back(g);
    }
    return out;
}

std::expected<void, LocalStoreError> LocalImmutableStore::flush_group(uint32_t g, bool durable) {
    if (!folder_) return {};
    return local::flush_group(*groups_[g], *folder_, g, durable);
}

std::expected<void, StorageError> LocalImmutableStore::flush(bool durable) {
    if (!folder_) return {};
    const std::vector<uint32_t> groups = groups_to_flush(durable);
    if (groups.empty()) return {};
    auto first = flush_groups<LocalStoreError>(groups, [&](uint32_t g) { return flush_group(g, durable); });
    if (first) return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(*first), msg::kFlush));
    return {};
}

bool LocalImmutableStore::try_read_bucket(uint32_t g, uint32_t b) {
    auto& cell = groups_[g]->slot(b);
    ReadLock l(cell.lock, std::try_to_lock);
    return l.owns_lock();
}

uint64_t LocalImmutableStore::entry_count() {
    uint64_t total = 0;
    for (auto& g : groups_)
        for (uint32_t b = 0; b < 256; ++b)
            if (auto* cell = g->existing(b)) {
                GateReadLock gate(g->gate);
                ReadLock l(cell->lock);
                total += cell->bucket.len();
            }
    return total;
}

std::expected<void, StorageError> LocalImmutableStore::repository_stats(const std::array<uint8_t, 16>&) {
    return std::unexpected(StorageError(varn_error_set::Raised<kind::NotSupported>{
        kind::NotSupported{"repository_stats"}, Location("varn-storage/src/immutable_store", 419, 13)}));
}

void LocalImmutableStore::stop() {
    stop_requested_.store(true);
    { std::lock_guard l(eviction_lock_); }
    { std::lock_guard l(compaction_lock_); }
}

}  // namespace varn_storage::local
