// Maintenance of the local immutable store: eviction, size eviction,
// compaction and verification.
#include "varn_storage/local/store_maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include "varn_base/log.hpp"
#include "varn_storage/failpoint.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

using varn_base::Bytes;
using varn_base::Hash;
namespace log = varn_base::log;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "varn_storage::local::immutable_store";
// A compressed fragment's content is never larger than this; a stored size
// above it is damage, reported without allocating for it.
constexpr uint64_t kMaxContentSize = 64ull * kFragmentSizeThreshold;

using ReadLock = BucketReadLock;
using WriteLock = BucketWriteLock;

bool remote_held(const ImmutableData& d) noexcept { return (d.flags & flags::kOnRemote) != 0; }

Hash hash_of_entry(const ImmutableStoreEntry& e) { return e.hash(); }

// Writes the group's changed buckets durably, including buckets that became
// empty (the group flush leaves those alone, and their old file would bring
// removed entries back at the next open). False when a write failed.
bool write_group(LocalImmutableStore& store, uint32_t g, bool durable) {
    if (!store.folder()) return true;
    if (!store.flush_group(g, durable)) return false;
    ImmutableGroup& group = store.group(g);
    std::lock_guard serial(group.flush_mutex);
    const uint64_t lvl = group.level.load(std::memory_order_acquire);
    if (lvl != group.level_on_disk.load(std::memory_order_acquire)) return !group.any_dirty();
    bool ok = true, wrote = false;
    for (uint32_t b = 0; b < lvl; ++b) {
        auto* cell = group.existing(b);
        if (!cell || !group.dirty[b].load(std::memory_order_acquire)) continue;
        {
            GateReadLock gate(group.gate);
            ReadLock rl(cell->lock);
            if (cell->bucket.len() != 0) continue;
        }
        wrote = true;
        if (!group_detail::write_one(group, b, index_path(*store.folder(), g, b), durable, false)) ok = false;
    }
    if (ok && wrote && durable) ok = fs_util::sync_dir(group_dir(*store.folder(), g)).has_value();
    return ok;
}

void record_duration(LocalImmutableStore& store, std::string_view op, std::chrono::steady_clock::time_point start,
                     bool success) {
    const double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    store.store_metrics().operation_duration.record(ms, metrics::operation_attributes(op, success));
}
}  // namespace

// ---------------------------------------------------------------- evict oldest

uint64_t evict_oldest(LocalImmutableStore& store, uint64_t capacity, MaintenanceProgress* progress) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0, counted = 0, buckets = 0, groups = 0;
    bool begun = false;
    if (store.stop_requested()) {
        record_duration(store, "evict", start, true);
        return 0;
    }
    {
        std::lock_guard serial(store.eviction_lock());
        if (store.stop_requested()) {
            record_duration(store, "evict", start, true);
            return 0;
        }
        const uint64_t percent = store.options().eviction_target_percent;
        // Entries the remote does not hold are never counted nor evicted.
        auto evictable = [](const ImmutableStoreEntry& e) { return remote_held(data_of(e)); };
        for (uint32_t g = 0; g < 256; ++g) {
            ImmutableGroup& group = store.group(g);
            const uint64_t level = std::max<uint64_t>(1, group.level.load(std::memory_order_acquire));
            const uint64_t limit = percent * capacity / (level * 25600);
            std::vector<uint32_t> candidates;
            candidates.reserve(256);
            for (uint32_t b = 0; b < level && b < 256; ++b) {
                auto* cell = group.existing(b);
                if (!cell) continue;
                GateReadLock gate(group.gate);
                ReadLock rl(cell->lock);
                uint64_t n = 0;
                for (const auto& e : cell->bucket.entries) n += evictable(e);
                counted += n;
                if (n > limit) candidates.push_back(b);
            }
            if (candidates.empty()) continue;
            if (!begun && progress) progress->eviction_begin(capacity);
            begun = true;
            ++groups;
            buckets += candidates.size();
            for (uint32_t b : candidates) {
                auto* cell = group.existing(b);
                uint64_t cutoff = 0;
                {
                    GateReadLock gate(group.gate);
                    ReadLock rl(cell->lock);
                    uint64_t n = 0;
                    for (const auto& e : cell->bucket.entries) n += evictable(e);
                    if (n <= limit) continue;
                    const uint64_t need = n - limit;
                    std::priority_queue<uint64_t> heap;  // the `need` smallest access times
                    for (const auto& e : cell->bucket.entries) {
                        if (!evictable(e)) continue;
                        const uint64_t t = data_of(e).last_access;
                        if (heap.size() < need) {
                            heap.push(t);
                        } else if (t < heap.top()) {
                            heap.pop();
                            heap.push(t);
                        }
                    }
                    cutoff = heap.top();
                }
                uint64_t evicted = 0;
                {
                    GateReadLock gate(group.gate);
                    WriteLock wl(cell->lock);
                    ImmutableBucket& bucket = cell->bucket;
                    decltype(bucket.entries) kept;
                    decltype(bucket.index) index;
                    uint32_t next = 0;
                    for (size_t i = 0; i < bucket.len(); ++i) {
                        const auto& e = bucket.at_sorted(i);
                        if (evictable(e) && data_of(e).last_access <= cutoff) continue;
                        kept.push(e);
                        index.push(next++);
                    }
                    evicted = bucket.len() - kept.len();
                    bucket.entries = std::move(kept);
                    bucket.index = std::move(index);
                    group.mark_dirty(b);
                }
                total += evicted;
                if (evicted && progress) progress->eviction_progress(evicted);
            }
        }
        if (begun && progress) progress->eviction_end(total);
        if (total > 0)
            log::write(log::kDebug, kTarget, "Evicted {} of {} fragments from {} buckets across {} groups", total,
                       counted, buckets, groups);
    }
    record_duration(store, "evict", start, true);
    return total;
}

// ---------------------------------------------------------------- verify and heal

namespace {
struct VerifyFailure {
    Hash hash;
    uint64_t group = 0;
    uint64_t bucket = 0;
    ImmutableData data;
};

std::string first_bytes(const Bytes& b) {
    auto s = b.span();
    return fmt::format("[{}]", fmt::join(s.first(std::min<size_t>(64, s.size())), ", "));
}

// Checks one entry's payload; logs and returns false on any problem.
bool check_payload(LocalImmutableStore& store, uint32_t g, uint32_t b, const ImmutableStoreEntry& e,
                   const ImmutableData& d) {
    // Buffers are sized from stored sizes only within the bounds a fragment
    // can have: a damaged size is a failure, not an allocation.
    std::optional<Bytes> payload;
    if (d.size_payload <= kFragmentSizeThreshold) {
        auto r = store.read_payload(g, d);
        if (r) payload = std::move(*r);
    }
    if (!payload) {
        log::write(log::kWarn, kTarget, "Failed to load data for verification: packfile {} offset {} payload size {}",
                   d.pack_file, d.pack_offset, d.size_payload);
        return false;
    }
    if (d.flags & 0xFE) {
        std::expected<std::vector<uint8_t>, std::string> content = std::unexpected(std::string("no decompressor"));
        if (d.size_content > kMaxContentSize) {
            log::write(log::kWarn, kTarget,
                       "Decompressed data failed data size validation: group {} bucket {} payload size {} content size "
                       "{} packfile {} offset {} size {} decompressed size {}",
                       g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload, 0);
            return false;
        }
        if (store.options().decompress)
            content = store.options().decompress(Fragment{d.flags, d.size_payload, d.size_content}, payload->span());
        if (!content) {
            log::write(log::kWarn, kTarget,
                       "Failed decompress payload data: group {} bucket {} payload size {} content size {} packfile {} "
                       "offset {} size {}: {}",
                       g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload, content.error());
            log::write(log::kWarn, kTarget, "First 64 bytes {}", first_bytes(*payload));
            return false;
        }
        if (content->size() != d.size_content) {
            log::write(log::kWarn, kTarget,
                       "Decompressed data failed data size validation: group {} bucket {} payload size {} content size "
                       "{} packfile {} offset {} size {} decompressed size {}",
                       g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload, content->size());
            return false;
        }
        if (!e.hash_equals(Hash::of(std::span<const uint8_t>(*content)))) {
            log::write(log::kWarn, kTarget,
                       "Decompressed data failed hash validation: group {} bucket {} payload size {} content size {} "
                       "packfile {} offset {} size {}",
                       g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
            return false;
        }
        return true;
    }
    if (!e.hash_equals(Hash::of(payload->span()))) {
        log::write(log::kWarn, kTarget,
                   "Raw data failed hash validation: group {} bucket {} payload size {} content size {} packfile {} "
                   "offset {} size {}",
                   g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
        log::write(log::kWarn, kTarget, "First 64 bytes {}", first_bytes(*payload));
        return false;
    }
    return true;
}

bool same_payload(const ImmutableStoreEntry& e, const VerifyFailure& f) {
    const ImmutableData d = data_of(e);
    return e.hash_equals(f.hash) && d.pack_file == f.data.pack_file && d.pack_offset == f.data.pack_offset;
}
}  // namespace

void verify(LocalImmutableStore& store, bool heal) {
    (void)store.load_all();
    uint32_t visited = 0, verified = 0;
    std::vector<VerifyFailure> failures;
    for (uint32_t g = 0; g < 256; ++g) {
        ImmutableGroup& group = store.group(g);
        const uint64_t level = std::min<uint64_t>(256, group.level.load(std::memory_order_acquire));
        for (uint32_t b = 0; b < level; ++b) {
            auto& cell = group.slot(b);
            GateReadLock gate(group.gate);
            ReadLock rl(cell.lock);
            for (const auto& e : cell.bucket.entries) {
                ++visited;
                const ImmutableData d = data_of(e);
                if (d.pack_file == 0) continue;
                if (check_payload(store, g, b, e, d))
                    ++verified;
                else
                    failures.push_back({hash_of_entry(e), g, b, d});
            }
        }
    }
    log::write(log::kDebug, kTarget, "Verified {} fragments with payloads of {} total fragments", verified, visited);
    // Payloads compaction could not read are settled now: those still
    // failing stay recorded unless healing removes their entries.
    for (uint32_t g = 0; g < 256; ++g) {
        auto& extra = store.group(g).extra;
        std::lock_guard l(extra.unreadable_lock);
        extra.unreadable.clear();
        if (!heal)
            for (const VerifyFailure& f : failures)
                if (f.group == g) extra.unreadable.insert({f.data.pack_file, f.data.pack_offset});
    }
    if (!failures.empty()) {
        log::write(log::kDebug, kTarget, "{} invalid fragments", failures.size());
        std::set<uint32_t> healed_groups;
        for (const VerifyFailure& f : failures) {
            ImmutableGroup& group = store.group(static_cast<uint32_t>(f.group));
            const uint64_t level = std::min<uint64_t>(256, group.level.load(std::memory_order_acquire));
            for (uint32_t b = 0; b < level; ++b) {
                auto& cell = group.slot(b);
                GateReadLock gate(group.gate);
                ReadLock rl(cell.lock);
                uint64_t pos = 0;
                for (const auto& e : cell.bucket.entries) {
                    const ImmutableData d = data_of(e);
                    const bool own = b == f.bucket && same_payload(e, f);
                    if (!own && d.pack_file == f.data.pack_file &&
                        d.pack_offset < f.data.pack_offset + f.data.size_payload &&
                        f.data.pack_offset < d.pack_offset + d.size_payload)
                        log::write(log::kWarn, kTarget,
                                   "Data overlap, failing data {} overlaps with data {} in group {} bucket {} entry {}",
                                   f.data.debug_string(), d.debug_string(), f.group, b, pos);
                    ++pos;
                }
            }
            if (!heal) continue;
            if (f.bucket >= 256) continue;
            auto& cell = group.slot(static_cast<uint32_t>(f.bucket));
            GateReadLock gate(group.gate);
            WriteLock wl(cell.lock);
            ImmutableBucket& bucket = cell.bucket;
            decltype(bucket.entries) kept;
            decltype(bucket.index) index;
            uint32_t next = 0;
            for (size_t i = 0; i < bucket.len(); ++i) {
                const auto& e = bucket.at_sorted(i);
                if (same_payload(e, f)) continue;
                kept.push(e);
                index.push(next++);
            }
            bucket.entries = std::move(kept);
            bucket.index = std::move(index);
            group.mark_dirty(static_cast<uint32_t>(f.bucket));
            healed_groups.insert(static_cast<uint32_t>(f.group));
        }
        if (heal) {
            (void)store.flush(true);
            for (uint32_t g : healed_groups) (void)write_group(store, g, true);
            log::write(log::kDebug, kTarget, "Store healing complete");
        }
    }
    log::write(log::kDebug, kTarget, "Store verification complete");
}

std::expected<void, StorageError> verify_group_integrity(LocalImmutableStore& store, uint64_t group,
                                                         std::optional<uint64_t> bucket) {
    const uint32_t g = static_cast<uint32_t>(group);
    ImmutableGroup& grp = store.group(g);
    uint64_t loaded = 0, hashed = 0;
    const uint32_t first = bucket ? static_cast<uint32_t>(*bucket) : 0;
    const uint32_t last = bucket ? static_cast<uint32_t>(*bucket) : 255;
    for (uint32_t b = first; b <= last; ++b) {
        std::vector<ImmutableStoreEntry> sorted;
        {
            auto& cell = grp.slot(b);
            GateReadLock gate(grp.gate);
            ReadLock rl(cell.lock);
            sorted.reserve(cell.bucket.len());
            for (size_t i = 0; i < cell.bucket.len(); ++i) sorted.push_back(cell.bucket.at_sorted(i));
        }
        Hash prev_hash{};
        uint32_t prev_file = 0, prev_offset = 0;
        for (const auto& e : sorted) {
            const ImmutableData d = data_of(e);
            if (e.hash_equals(prev_hash) && d.pack_file == prev_file) {
                if (d.pack_offset == prev_offset) continue;
                log::write(log::kWarn, kTarget, "Group {} bucket {} entry {} does not match last hash {} packfile {} offset {}",
                           g, b, debug_string(e), prev_hash.fmt_hex(), prev_file, prev_offset);
            }
            if (d.pack_file == 0) continue;
            prev_hash = e.hash();
            prev_file = d.pack_file;
            prev_offset = d.pack_offset;
            if (d.size_payload > kFragmentSizeThreshold) {
                log::write(log::kError, kTarget, "Group {} bucket {} entry {} failed to load: {}", g, b, debug_string(e),
                           "payload size beyond the fragment limit");
                return std::unexpected(StorageError::internal("Integrity verification failed: unable to load payload"));
            }
            auto payload = store.read_payload(g, d);
            if (!payload) {
                log::write(log::kError, kTarget, "Group {} bucket {} entry {} failed to load: {}", g, b, debug_string(e),
                           payload.error().to_string());
                return std::unexpected(varn_error_set::forward_error<StorageError>(
                    std::move(payload.error()), "Integrity verification failed: unable to load payload"));
            }
            loaded += payload->size();
            if (d.flags & 0xFE) {
                std::expected<std::vector<uint8_t>, std::string> content = std::unexpected(std::string("no decompressor"));
                if (d.size_content > kMaxContentSize)
                    content = std::unexpected(fmt::format("content size {} beyond the fragment limit", d.size_content));
                else if (store.options().decompress)
                    content = store.options().decompress(Fragment{d.flags, d.size_payload, d.size_content}, payload->span());
                if (!content) {
                    log::write(log::kError, kTarget, "Group {} bucket {} entry {} failed to decompress: {}", g, b,
                               debug_string(e), content.error());
                    return std::unexpected(StorageError(varn_error_set::foreign_error(
                        content.error(), "Integrity verification failed: payload decompression error")));
                }
                hashed += content->size();
                const Hash h = Hash::of(std::span<const uint8_t>(*content));
                if (!e.hash_equals(h)) {
                    log::write(log::kError, kTarget, "Group {} bucket {} entry {} failed to verify decompressed payload, got {}",
                               g, b, debug_string(e), h.fmt_hex());
                    return std::unexpected(StorageError::internal("Integrity verification failed: decompressed payload hash mismatch"));
                }
            } else {
                hashed += payload->size();
                const Hash h = Hash::of(payload->span());
                if (!e.hash_equals(h)) {
                    log::write(log::kError, kTarget, "Group {} bucket {} entry {} failed to verify uncompressed payload, got {}",
                               g, b, debug_string(e), h.fmt_hex());
                    return std::unexpected(StorageError::internal("Integrity verification failed: uncompressed payload hash mismatch"));
                }
            }
        }
    }
    if (bucket)
        log::write(log::kDebug, kTarget, "Group {} bucket {} immutable store integrity verified, {} bytes loaded, {} bytes hashed",
                   g, *bucket, loaded, hashed);
    else
        log::write(log::kDebug, kTarget, "Group {} immutable store integrity verified, {} bytes loaded, {} bytes hashed", g,
                   loaded, hashed);
    return {};
}

// ---------------------------------------------------------------- size eviction

std::pair<uint64_t, uint64_t> size_evict_group(LocalImmutableStore& store, uint32_t g, uint64_t target_size,
                                               bool durable) {
    ImmutableGroup& group = store.group(g);
    const uint64_t level = std::clamp<uint64_t>(group.level.load(std::memory_order_acquire), 1, 256);
    // Only payloads the remote holds take part: unpushed work stays.
    auto takes_part = [](const ImmutableData& d) { return d.pack_file != 0 && remote_held(d); };
    using Location = std::pair<uint32_t, uint32_t>;
    std::vector<uint64_t> sizes(level, 0);
    uint64_t total = 0, distinct = 0;
    for (uint32_t b = 0; b < level; ++b) {
        auto* cell = group.existing(b);
        if (!cell) continue;
        std::set<Location> seen;
        GateReadLock gate(group.gate);
        ReadLock rl(cell->lock);
        for (const auto& e : cell->bucket.entries) {
            const ImmutableData d = data_of(e);
            if (!takes_part(d) || !seen.insert({d.pack_file, d.pack_offset}).second) continue;
            sizes[b] += d.size_payload;
            ++distinct;
        }
        total += sizes[b];
    }
    if (total < target_size) {
        log::write(log::kDebug, kTarget, "Size eviction for group {} skipped, currently {} bytes, target {}", g, total,
                   target_size);
        return {0, 0};
    }
    const uint64_t per_bucket = target_size / level;
    log::write(log::kDebug, kTarget, "Size eviction for group {} targeting {} bytes, currently {} bytes, target {} per bucket",
               g, target_size, total, per_bucket);
    uint64_t count = 0, bytes = 0;
    for (uint32_t b = 0; b < level; ++b) {
        auto* cell = group.existing(b);
        if (!cell) continue;
        struct Item {
            uint32_t size;
            uint64_t access;
        };
        std::vector<Item> list;
        {
            std::map<Location, Item> by_location;
            GateReadLock gate(group.gate);
            ReadLock rl(cell->lock);
            for (const auto& e : cell->bucket.entries) {
                const ImmutableData d = data_of(e);
                if (!takes_part(d)) continue;
                auto [it, fresh] = by_location.try_emplace({d.pack_file, d.pack_offset}, Item{d.size_payload, d.last_access});
                if (!fresh) it->second.access = std::min(it->second.access, d.last_access);
            }
            for (auto& [loc, item] : by_location) list.push_back(item);
        }
        std::sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return a.access < b.access; });
        uint64_t cutoff = UINT64_MAX, sum = 0;
        for (const Item& item : list) {
            sum += item.size;
            const uint64_t left = sizes[b] > sum ? sizes[b] - sum : 0;
            if (left < per_bucket) {
                cutoff = item.access;
                break;
            }
        }
        GateReadLock gate(group.gate);
        WriteLock wl(cell->lock);
        std::set<Location> cleared;
        bool changed = false;
        for (size_t i = 0; i < cell->bucket.len(); ++i) {
            auto& e = cell->bucket.at_sorted(i);
            ImmutableData d = data_of(e);
            if (!takes_part(d) || d.last_access > cutoff) continue;
            if (cleared.insert({d.pack_file, d.pack_offset}).second) {
                ++count;
                bytes += d.size_payload;
            }
            d.pack_file = 0;
            d.pack_offset = 0;
            set_data(e, d);
            changed = true;
        }
        // Only a changed bucket is rewritten: at level 256 a blanket mark
        // would rewrite every bucket of the group on every pass.
        if (changed) group.mark_dirty(b);
    }
    (void)write_group(store, g, durable);
    if (count > 0)
        log::write(log::kDebug, kTarget, "Size evicted for group {} with {} of {} payloads, {} of {} bytes orphaned in pack store",
                   g, count, distinct, bytes, total);
    else
        log::write(log::kDebug, kTarget, "Size eviction for group {} did not evict anything", g);
    return {count, bytes};
}

// ---------------------------------------------------------------- compaction

namespace {
// Moves the live payloads of pack file `p` in bucket `b` to writable pack
// files and repoints the entries. Returns the moved bytes; `complete` turns
// false when some payload stayed in `p`.
uint64_t compact_bucket(LocalImmutableStore& store, uint32_t g, uint32_t b, uint32_t p, const CompactionAppend& append,
                        bool& complete, bool& append_failed) {
    ImmutableGroup& group = store.group(g);
    packstore::Packstore& pack = *group.extra.pack;
    auto& cell = group.slot(b);
    std::vector<ImmutableStoreEntry> snapshot;
    {
        GateReadLock gate(group.gate);
        ReadLock rl(cell.lock);
        snapshot.reserve(cell.bucket.len());
        for (size_t i = 0; i < cell.bucket.len(); ++i) snapshot.push_back(cell.bucket.at_sorted(i));
    }
    std::vector<ImmutableStoreEntry> updates;
    std::vector<Hash> unreadable_remote;
    Hash last_moved{};
    uint64_t moved = 0;
    for (const auto& e : snapshot) {
        ImmutableData d = data_of(e);
        if (d.pack_file != p || e.hash_equals(last_moved)) continue;
        std::expected<Bytes, PackStoreError> payload = std::unexpected(PackStoreError::internal("payload size beyond the fragment limit"));
        if (d.size_payload <= kFragmentSizeThreshold) payload = pack.read(d.pack_file, d.pack_offset, d.size_payload);
        if (!payload) {
            log::write(log::kWarn, kTarget, "Failed to load data for compaction: packfile {} offset {} payload size {}: {}",
                       d.pack_file, d.pack_offset, d.size_payload, payload.error().to_string());
            if (remote_held(d)) {
                // The remote holds it: the local copy goes, as an eviction
                // would drop it, and the pack file can be reclaimed.
                unreadable_remote.push_back(e.hash());
            } else {
                // Kept for verify and heal to settle; later passes leave the
                // pack file alone instead of reading it again.
                std::lock_guard l(group.extra.unreadable_lock);
                group.extra.unreadable.insert({d.pack_file, d.pack_offset});
                complete = false;
            }
            continue;
        }
        auto place = append ? append(pack, *payload) : pack.store(*payload);
        if (!place) {
            log::write(log::kWarn, kTarget, "Failed to store data for compaction: {}", place.error().to_string());
            complete = false;
            append_failed = true;
            continue;
        }
        d.pack_offset = place->first;
        d.pack_file = place->second;
        ImmutableStoreEntry copy = e;
        set_data(copy, d);
        updates.push_back(copy);
        last_moved = e.hash();
        moved += d.size_payload;
    }
    // The copies reach stable storage before any bucket points at them; a
    // failed sync leaves every entry where it was (and so the source file).
    if (!updates.empty())
        if (auto synced = pack.sync_unsynced(); !synced) {
            log::write(log::kWarn, kTarget, "Failed to sync compacted payloads of group {}: {}", g,
                       synced.error().to_string());
            updates.clear();
            unreadable_remote.clear();
            complete = false;
            append_failed = true;
        }
    failpoint::hit("compact_after_copies");
    GateReadLock gate(group.gate);
    WriteLock wl(cell.lock);
    ImmutableBucket& bucket = cell.bucket;
    size_t u = 0;
    bool changed = false;
    for (size_t i = 0; i < bucket.len(); ++i) {
        auto& e = bucket.at_sorted(i);
        ImmutableData d = data_of(e);
        if (d.pack_file != p) continue;
        while (u < updates.size() && std::memcmp(updates[u].bytes.data(), e.bytes.data(), 32) < 0) ++u;
        if (u < updates.size() && std::memcmp(updates[u].bytes.data(), e.bytes.data(), 32) == 0) {
            d.repoint(data_of(updates[u]));
            set_data(e, d);
            changed = true;
        } else if (remote_held(d) &&
                   std::find(unreadable_remote.begin(), unreadable_remote.end(), e.hash()) != unreadable_remote.end()) {
            d.pack_file = 0;
            d.pack_offset = 0;
            set_data(e, d);
            changed = true;
        } else {
            // Not moved (a failed read or append, or added after the
            // snapshot): it keeps its location, and `p` stays.
            complete = false;
        }
    }
    if (changed) group.mark_dirty(b);
    return moved;
}

// Whether a payload of pack file `p` failed to read in an earlier pass and
// an entry still points at it.
bool holds_unreadable(ImmutableGroup& group, uint32_t p) {
    std::vector<std::pair<uint32_t, uint32_t>> recorded;
    {
        std::lock_guard l(group.extra.unreadable_lock);
        for (auto it = group.extra.unreadable.lower_bound({p, 0}); it != group.extra.unreadable.end() && it->first == p;
             ++it)
            recorded.push_back(*it);
    }
    if (recorded.empty()) return false;
    const uint64_t level = std::clamp<uint64_t>(group.level.load(std::memory_order_acquire), 1, 256);
    for (uint32_t b = 0; b < level; ++b) {
        auto* cell = group.existing(b);
        if (!cell) continue;
        GateReadLock gate(group.gate);
        ReadLock rl(cell->lock);
        for (const auto& e : cell->bucket.entries) {
            const ImmutableData d = data_of(e);
            if (d.pack_file == p && std::find(recorded.begin(), recorded.end(), std::pair{d.pack_file, d.pack_offset}) !=
                                         recorded.end())
                return true;
        }
    }
    std::lock_guard l(group.extra.unreadable_lock);
    for (const auto& loc : recorded) group.extra.unreadable.erase(loc);
    return false;
}

bool references(ImmutableGroup& group, uint64_t level, uint32_t p) {
    for (uint32_t b = 0; b < level; ++b) {
        auto* cell = group.existing(b);
        if (!cell) continue;
        GateReadLock gate(group.gate);
        ReadLock rl(cell->lock);
        for (const auto& e : cell->bucket.entries)
            if (data_of(e).pack_file == p) return true;
    }
    return false;
}
}  // namespace

static CompactGroupResult compact_group_impl(LocalImmutableStore& store, uint32_t g, uint64_t target_size,
                                      MaintenanceProgress* progress, const CompactionAppend& append, bool& failed) {
    ImmutableGroup& group = store.group(g);
    packstore::Packstore& pack = *group.extra.pack;
    auto [evicted_count, evicted_bytes] = size_evict_group(store, g, target_size, true);
    log::write(log::kDebug, kTarget, "Packstore compactor evicted {} fragments, {} bytes for group {}", evicted_count,
               evicted_bytes, g);
    const auto& m = store.store_metrics();
    m.compaction_group_evicted_count.add(evicted_count);
    m.compaction_group_evicted_size.record(evicted_bytes);
    CompactGroupResult result;
    for (uint32_t p = 1;; ++p) {
        auto total = pack.size();
        // An empty group has nothing to reclaim (its one fresh writable file
        // would otherwise be retired and replaced for nothing).
        if (total && (*total < target_size || *total == 0)) {
            log::write(log::kDebug, kTarget, "Packstore compactor complete group {}, current size {} below target size {}", g,
                       *total, target_size);
            break;
        }
        if (holds_unreadable(group, p)) {
            if (p > pack.file_count()) {
                log::write(log::kDebug, kTarget, "Packstore compactor complete group {}, no more packfiles", g);
                break;
            }
            log::write(log::kDebug, kTarget,
                       "Packstore compactor skips packfile {} of group {}: it holds a payload that could not be read", p, g);
            ++result.kept_files;
            continue;
        }
        auto before = pack.begin_compaction(p);
        if (!before) {
            log::write(log::kDebug, kTarget, "Packstore compactor complete group {}, no more packfiles", g);
            break;
        }
        log::write(log::kDebug, kTarget, "Packstore compactor running on group {} packfile {} size {}", g, p, *before);
        const uint64_t level = std::clamp<uint64_t>(group.level.load(std::memory_order_acquire), 1, 256);
        bool complete = true, append_failed = false;
        // Every bucket must be in memory: an unread bucket file may point
        // into this pack file.
        if (store.folder())
            for (uint32_t b = 0; b < level; ++b) {
                auto& cell = group.slot(b);
                GateReadLock gate(group.gate);
                WriteLock wl(cell.lock);
                if (!load_bucket(group, *store.folder(), g, b, cell.bucket)) complete = false;
            }
        uint64_t moved = 0;
        if (complete)
            for (uint32_t b = 0; b < level; ++b) moved += compact_bucket(store, g, b, p, append, complete, append_failed);
        if (group.level.load(std::memory_order_acquire) != level) complete = false;
        const bool written = write_group(store, g, true);
        failpoint::hit("compact_after_buckets");
        const bool step_failed = !written || append_failed;
        if (step_failed) failed = true;
        if (complete && written && !references(group, level, p)) {
            log::write(log::kDebug, kTarget, "Packstore compactor group {} truncating packfile {}", g, p);
            (void)pack.truncate_compacted(p);
            failpoint::hit("compact_after_truncate");
            result.reclaimed += *before > moved ? *before - moved : 0;
        } else {
            log::write(log::kWarn, kTarget, "Packstore compactor keeps packfile {} of group {}: not every live payload moved", p, g);
            ++result.kept_files;
        }
        log::write(log::kDebug, kTarget, "Packstore compactor finished group {} packfile {}, {} -> {} bytes", g, p, *before,
                   moved);
        m.compaction_group_final_total_size.record(moved);
        // A disk that fails writes or syncs fails the next file too: going on
        // would only retire file after file (each retirement opens a new one).
        if (step_failed) break;
    }
    if (result.reclaimed > 0) {
        if (progress) progress->compaction_progress(result.reclaimed);
        store.compacted_bytes().fetch_add(result.reclaimed);
    }
    return result;
}

CompactGroupResult compact_group(LocalImmutableStore& store, uint32_t g, uint64_t target_size,
                                 MaintenanceProgress* progress, const CompactionAppend& append) {
    bool failed = false;
    return compact_group_impl(store, g, target_size, progress, append, failed);
}

std::optional<uint64_t> compaction_resume_point(LocalImmutableStore& store) {
    if (!store.folder()) return std::nullopt;
    auto fd = fs_util::open_regular(*store.folder() / "compact");
    if (!fd) return std::nullopt;
    log::write(log::kDebug, kTarget, "Reading compactor resume point");
    uint8_t bytes[9];
    ssize_t n = ::pread(fd->get(), bytes, sizeof bytes, 0);
    if (n != 8) return std::nullopt;
    uint64_t v;
    std::memcpy(&v, bytes, 8);
    return v;
}

std::expected<std::optional<uint64_t>, StorageError> compaction_step(LocalImmutableStore& store, uint64_t max_size,
                                                                     std::optional<uint64_t> resume,
                                                                     MaintenanceProgress* progress,
                                                                     const CompactionAppend& append) {
    const auto start = std::chrono::steady_clock::now();
    const auto& m = store.store_metrics();
    const uint64_t percent = store.options().compaction_target_percent;
    const uint64_t target = max_size * percent / 100;
    m.compaction_target_size.record(target);
    uint64_t cursor = resume.value_or(256);
    auto done = [&](std::expected<std::optional<uint64_t>, StorageError> r) {
        record_duration(store, "compact", start, r.has_value());
        return r;
    };
    if (cursor >= 256) {
        const uint64_t total = store.total_pack_size();
        m.compaction_total_size.record(total);
        if (total < max_size) {
            log::write(log::kDebug, kTarget, "Packstore compactor skipping, current size {} is below threshold {}", total,
                       max_size);
            return done(std::nullopt);
        }
        log::write(log::kDebug, kTarget,
                   "Packstore compactor running, current size {} is above threshold {} - targeting {} bytes ({}% of max size)",
                   total, max_size, target, percent);
        store.compacted_bytes().store(0);
        if (progress) progress->compaction_begin(max_size);
    }
    (void)store.load_all();
    if (store.stop_requested()) return done(std::nullopt);
    std::unique_lock serial(store.compaction_lock());
    if (cursor <= 255) {
        log::write(log::kDebug, kTarget, "Packstore compactor continuing, current in progress is group {}", cursor);
    } else {
        log::write(log::kDebug, kTarget, "Packstore compactor starting fresh");
        cursor = 0;
    }
    if (store.stop_requested()) return done(std::nullopt);
    const uint64_t per_group = target >> 8;
    log::write(log::kDebug, kTarget, "Packstore compactor targeting {} bytes per group", per_group);
    m.compaction_group_target_size.record(per_group);
    const uint64_t batch = std::max<uint64_t>(1, store.options().compaction_parallelism);
    std::vector<uint32_t> batch_groups;
    for (uint64_t i = 0; i < batch; ++i)
        if (cursor + i <= 255) batch_groups.push_back(static_cast<uint32_t>(cursor + i));
    std::mutex first_lock;
    std::optional<uint32_t> failed_group;
    {
        std::vector<std::jthread> tasks;
        for (uint32_t g : batch_groups)
            tasks.emplace_back([&, g] {
                bool failed = false;
                (void)compact_group_impl(store, g, per_group, progress, append, failed);
                if (failed) {
                    std::lock_guard l(first_lock);
                    if (!failed_group) failed_group = g;
                }
            });
    }
    cursor += batch;
    if (store.folder()) {
        if (cursor > 255) {
            (void)fs_util::remove_file(*store.folder() / "compact");
        } else {
            uint8_t bytes[8];
            std::memcpy(bytes, &cursor, 8);
            (void)fs_util::replace_file(*store.folder() / "compact", bytes, true);
        }
    }
    failpoint::hit("compact_after_step");
    if (failed_group)
        return done(std::unexpected(StorageError::from_error(
            fmt::format("Failed to compact group {}: a payload or bucket could not be written", *failed_group))));
    if (cursor < 256) {
        const uint64_t total = store.total_pack_size();
        log::write(log::kDebug, kTarget, "Packstore compaction complete, new total size {}", total);
        m.compaction_final_size.record(total);
        return done(cursor);
    }
    if (progress) progress->compaction_end(store.compacted_bytes().load());
    return done(std::nullopt);
}

// ---------------------------------------------------------------- pack upgrade

namespace {
// Entries whose payload is still only in the old folder, kept in the old
// folder itself: each record is the entry as it was before the upgrade (96
// bytes, its old location included). The bucket entry meanwhile has no
// location, so it reads as not stored locally, never as another payload.
constexpr std::string_view kPendingName = "upgrade_pending";

std::vector<ImmutableStoreEntry> read_pending(const fs::path& old_dir) {
    std::vector<ImmutableStoreEntry> out;
    auto fd = fs_util::open_regular(old_dir / kPendingName);
    if (!fd) return out;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return out;
    const uint64_t n = static_cast<uint64_t>(st.st_size) / sizeof(ImmutableStoreEntry);
    out.resize(n);
    for (auto& e : out)
        if (!fs_util::read_exact(fd->get(), e.bytes)) {
            out.clear();
            break;
        }
    return out;
}

fs_util::IoResult write_pending(const fs::path& old_dir, const std::vector<ImmutableStoreEntry>& list) {
    // An entry that failed again is listed once.
    std::set<std::array<uint8_t, 96>> seen;
    std::vector<uint8_t> bytes;
    bytes.reserve(list.size() * sizeof(ImmutableStoreEntry));
    for (const auto& e : list)
        if (seen.insert(e.bytes).second) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    return fs_util::replace_file(old_dir / kPendingName, bytes, true);
}

// A moved payload, undone when the sync of the group's pack files fails:
// the entry loses its location and its old one is listed again.
struct Moved {
    uint32_t bucket;
    size_t position;  // in the bucket's sorted index
    ImmutableStoreEntry before;
};

// Moves one bucket's payloads out of the old pack store. An entry whose
// payload could not be moved is listed in `pending`.
void upgrade_bucket(LocalImmutableStore& store, uint32_t g, uint32_t b, packstore::Packstore& old,
                    PackUpgradeResult& result, std::vector<ImmutableStoreEntry>& pending, std::vector<Moved>& moved) {
    ImmutableGroup& group = store.group(g);
    packstore::Packstore& pack = *group.extra.pack;
    auto& cell = group.slot(b);
    GateReadLock gate(group.gate);
    WriteLock wl(cell.lock);
    // A bucket without payloads has nothing to move and stays unwritten.
    bool any = false;
    for (const auto& e : cell.bucket.entries) any = any || data_of(e).pack_file != 0;
    if (!any) return;
    auto total = pack.size();
    if (total && *total != 0 && !cell.bucket.legacy_format) {
        log::write(log::kDebug, kTarget, "Ignore upgrade of packstore for bucket {} {}, already upgraded", g, b);
        return;
    }
    Hash last_hash{};
    ImmutableData last{};
    for (size_t i = 0; i < cell.bucket.len(); ++i) {
        auto& e = cell.bucket.at_sorted(i);
        const ImmutableStoreEntry before = e;
        ImmutableData d = data_of(e);
        if (d.pack_file == 0) continue;
        if (last.pack_file != 0 && e.hash_equals(last_hash)) {
            d.repoint(last);
            set_data(e, d);
            moved.push_back({b, i, before});
            continue;
        }
        last_hash = Hash{};
        last = ImmutableData{};
        std::expected<Bytes, PackStoreError> payload = std::unexpected(PackStoreError::internal("payload size beyond the fragment limit"));
        if (d.size_payload <= kFragmentSizeThreshold) payload = old.read(d.pack_file, d.pack_offset, d.size_payload);
        std::expected<std::pair<uint32_t, uint32_t>, PackStoreError> place = std::unexpected(PackStoreError::internal(""));
        if (!payload) {
            log::write(log::kWarn, kTarget, "Failed to read payload from old packstore in upgrade: {}",
                       varn_error_set::forward_error<LocalStoreError>(std::move(payload.error()), "Read from packstore failed").to_string());
        } else if (place = pack.store(*payload); !place) {
            log::write(log::kWarn, kTarget, "Failed to write payload to group packstore in upgrade: {}",
                       place.error().to_string());
        }
        if (!payload || !place) {
            d.pack_file = 0;
            d.pack_offset = 0;
            set_data(e, d);
            pending.push_back(before);
            ++result.failed;
            continue;
        }
        d.pack_offset = place->first;
        d.pack_file = place->second;
        set_data(e, d);
        moved.push_back({b, i, before});
        ++result.moved;
        last_hash = e.hash();
        last = d;
    }
    cell.bucket.legacy_format = false;
    group.mark_dirty(b);
}

// Tries again to move the payload of an entry listed by an earlier upgrade.
// False when it stays listed.
bool retry_pending(LocalImmutableStore& store, uint32_t g, const ImmutableStoreEntry& listed, packstore::Packstore& old,
                   PackUpgradeResult& result, std::vector<Moved>& moved) {
    ImmutableGroup& group = store.group(g);
    const varn_base::Address a = address_of(listed);
    const ImmutableData was = data_of(listed);
    GateReadLock gate(group.gate);
    const uint64_t level = group.level.load(std::memory_order_acquire);
    const uint32_t b = group.bucket_of(a.hash.bytes[1], level);
    auto& cell = group.slot(b);
    WriteLock wl(cell.lock);
    const BucketMatch m = find(cell.bucket, partition_of(listed), a, MatchFull);
    // Gone, obliterated or given a payload since: nothing refers to the old one.
    if (m.kind != MatchFull) return true;
    auto& e = cell.bucket.at_sorted(m.position);
    ImmutableData d = data_of(e);
    if (d.pack_file != 0 || d.flags == flags::kObliterated) return true;
    if (was.size_payload > kFragmentSizeThreshold || was.size_payload == 0) return false;
    auto payload = old.read(was.pack_file, was.pack_offset, was.size_payload);
    if (!payload) return false;
    auto place = group.extra.pack->store(*payload);
    if (!place) return false;
    const ImmutableStoreEntry before = listed;
    ImmutableData source = was;
    source.pack_offset = place->first;
    source.pack_file = place->second;
    d.repoint(source);
    set_data(e, d);
    moved.push_back({b, static_cast<size_t>(m.position), before});
    group.mark_dirty(b);
    ++result.moved;
    return true;
}
}  // namespace

std::expected<PackUpgradeResult, StorageError> upgrade_old_packstore(LocalImmutableStore& store) {
    PackUpgradeResult result;
    if (!store.folder()) return result;
    const auto old_dir = *store.folder() / "pack";
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec) || fs::is_symlink(old_dir, ec)) return result;
    if (auto loaded = store.load_all(); !loaded)
        return std::unexpected(varn_error_set::forward_error<StorageError>(std::move(loaded.error()), "Failed to upgrade old packstore"));
    const auto started = std::chrono::steady_clock::now();
    const std::vector<ImmutableStoreEntry> listed = read_pending(old_dir);
    // Every entry whose old location is still needed; on disk before any
    // bucket that lost a location is written, shrunk only after the buckets
    // that took the moved payloads are.
    std::vector<ImmutableStoreEntry> needed = listed;
    std::vector<ImmutableStoreEntry> still;  // listed entries that stay listed
    std::optional<uint64_t> total;
    {
        // Reads only: no writable file is needed in the old folder.
        packstore::Packstore old(*store.folder(), 1);
        if (old.load()) {
            if (auto t = old.size()) total = *t;
        }
        if (total && *total != 0) {
            log::write(log::kWarn, kTarget, "Upgrading old global packfiles to new group packfiles");
            bool complete = true, writes_ok = true;
            for (uint32_t g = 0; g < 256; ++g) {
                ImmutableGroup& group = store.group(g);
                const uint64_t level = std::clamp<uint64_t>(group.level.load(std::memory_order_acquire), 1, 256);
                std::vector<ImmutableStoreEntry> failed;
                std::vector<Moved> moved;
                for (uint32_t b = 0; b < level; ++b) upgrade_bucket(store, g, b, old, result, failed, moved);
                for (const auto& e : listed)
                    if (e.bytes[0] == g && !retry_pending(store, g, e, old, result, moved)) still.push_back(e);
                // Moved payloads reach stable storage before the buckets
                // pointing at them; when they cannot, no bucket points at them.
                if (auto synced = group.extra.pack->sync_unsynced(); !synced) {
                    log::write(log::kWarn, kTarget, "Failed to sync upgraded payloads of group {}: {}", g,
                               synced.error().to_string());
                    for (const Moved& mv : moved) {
                        auto& cell = group.slot(mv.bucket);
                        GateReadLock gate(group.gate);
                        WriteLock wl(cell.lock);
                        auto& e = cell.bucket.at_sorted(mv.position);
                        ImmutableData d = data_of(e);
                        d.pack_file = 0;
                        d.pack_offset = 0;
                        set_data(e, d);
                        failed.push_back(mv.before);
                        group.mark_dirty(mv.bucket);
                    }
                    complete = false;
                }
                if (!failed.empty()) {
                    complete = false;
                    needed.insert(needed.end(), failed.begin(), failed.end());
                    still.insert(still.end(), failed.begin(), failed.end());
                    if (auto w = write_pending(old_dir, needed); !w) {
                        // Without the list the buckets must not be written:
                        // they would lose the only pointer to the old payloads.
                        log::write(log::kWarn, kTarget, "Failed to record payloads left in the old packstore: {}",
                                   w.error().to_string());
                        return std::unexpected(StorageError(
                            varn_error_set::foreign_error(w.error(), "Failed to upgrade old packstore")));
                    }
                }
                if (!write_group(store, g, true)) writes_ok = false;
            }
            // Only once every bucket is written may the list shrink.
            if (writes_ok && (!listed.empty() || !still.empty()))
                if (!write_pending(old_dir, still)) writes_ok = false;
            result.complete = complete && writes_ok && still.empty();
        }
    }
    if (!total || *total == 0) {
        // Entries may still point into a folder that cannot be read: it stays.
        log::write(log::kDebug, kTarget, "Ignore upgrade of packstore, old packstore is empty");
        if (total && listed.empty()) (void)fs_util::remove_all(old_dir);
        return result;
    }
    if (!result.complete) {
        log::write(log::kWarn, kTarget, "Keeping old packstore {}: not every payload was moved", old_dir.string());
        return result;
    }
    if (auto removed = fs_util::remove_all(old_dir); !removed)
        return std::unexpected(StorageError(varn_error_set::foreign_error(removed.error(), "Failed to remove old packstore directory")));
    result.removed_old = true;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::write(log::kWarn, kTarget, "Packstore upgraded in {:.2f}s", secs);
    return result;
}

}  // namespace varn_storage::local
