// The store handle of engine code: every operation runs the blocking core on
// the runtime's blocking pool.
#include <chrono>

#include "varn_base/join.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/time.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/group_work.hpp"
#include "varn_storage/local/store_maintenance.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;
namespace rt = varn_base::runtime;

namespace {

template <class T>
std::expected<T, StorageError> join_failed(const varn_base::runtime::JoinError& e) {
    return std::unexpected(StorageError(varn_error_set::foreign_error(e, "Task failed")));
}

// Runs `f` (a blocking operation returning expected<T, StorageError>) on the
// blocking pool.
template <class T, class F>
Task<std::expected<T, StorageError>> blocking(F f) {
    auto job = rt::spawn_blocking(std::move(f));
    auto r = co_await std::move(job);
    if (!r) co_return join_failed<T>(r.error());
    co_return std::move(*r);
}

// Waits until bucket b's read lock would be granted, that is until every
// write lock asked for before has been let go, without holding a thread:
// the lock wakes the task. A timed-out (cancelled) wait withdraws its request.
Task<bool> wait_bucket(std::shared_ptr<LocalImmutableStore> store, uint32_t g, uint32_t b) {
    auto& lock = store->group(g).slot(b).lock;
    auto turn = std::make_shared<varn_base::sync::Semaphore>(0);
    struct Withdraw {
        BucketLock& lock;
        uint64_t id;
        ~Withdraw() {
            if (id) lock.cancel(id);
        }
    } request{lock, lock.when_readable([turn] { turn->add_permits(1); })};
    auto permit = co_await turn->acquire();
    co_return permit.has_value();
}

Task<bool> wait_group_idle(std::shared_ptr<LocalImmutableStore> store, uint32_t g, varn_base::time::Duration d) {
    const uint64_t level = store->group(g).level.load();
    for (uint32_t b = 0; b < level; ++b) {
        if (store->try_read_bucket(g, b)) continue;
        auto waited = co_await varn_base::time::timeout(d, wait_bucket(store, g, b));
        if (!waited) co_return false;
    }
    co_return true;
}

Task<std::expected<void, StorageError>> flush_all(std::shared_ptr<LocalImmutableStore> store, bool durable) {
    if (!store->folder()) co_return std::expected<void, StorageError>{};
    co_return co_await flush_group_jobs(store, store->groups_to_flush(durable), durable, "Task failed");
}

Task<std::expected<ImmutableStoreInterface, StorageError>> open_task(std::optional<uint64_t> max_capacity,
                                                                    std::optional<uint64_t> max_size,
                                                                    ImmutableStoreOptions options, bool preload) {
    auto job = rt::spawn_blocking([max_capacity, max_size, options = std::move(options), preload]() mutable {
        return LocalImmutableStore::open_for_repository(max_capacity, max_size, std::move(options), preload);
    });
    auto r = co_await std::move(job);
    if (!r)
        co_return std::unexpected(varn_error_set::forward_error<StorageError>(
            StorageError(varn_error_set::foreign_error(r.error(), "Store lock task failed")),
            "Failed to create data store for repository."));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    co_return ImmutableStoreInterface(std::move(**r));
}

}  // namespace

const void* ImmutableStoreInterface::type_id() noexcept {
    static const char tag = 0;
    return &tag;
}

Task<std::expected<ImmutableStoreInterface, StorageError>> ImmutableStoreInterface::open_for_repository(
    std::optional<uint64_t> max_capacity, std::optional<uint64_t> max_size, ImmutableStoreOptions options,
    bool preload) {
    return open_task(max_capacity, max_size, std::move(options), preload);
}

Task<bool> ImmutableStoreInterface::wait_idle(uint64_t secs, uint32_t nanos) const {
    return [](std::shared_ptr<LocalImmutableStore> store, varn_base::time::Duration d) -> Task<bool> {
        rt::JoinSet<bool> set;
        for (uint32_t g = 0; g < 256; ++g) set.spawn(wait_group_idle(store, g, d));
        while (set.len() > 0) {
            auto r = co_await set.join_next();
            if (!r || !*r || !**r) co_return false;
        }
        co_return true;
    }(store_, std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

Task<std::expected<MatchKind, StorageError>> ImmutableStoreInterface::query(Partition p, Address a, MatchKind k) const {
    return blocking<MatchKind>([s = store_, p, a, k] { return s->query(p, a, k); });
}

Task<std::expected<std::vector<MatchKind>, StorageError>> ImmutableStoreInterface::query_many(
    Partition p, std::vector<Address> as, MatchKind k) const {
    return blocking<std::vector<MatchKind>>([s = store_, p, as = std::move(as), k] { return s->query_many(p, as, k); });
}

Task<std::expected<std::pair<Fragment, MatchKind>, StorageError>> ImmutableStoreInterface::get_metadata(
    Partition p, Address a, MatchKind k) const {
    return blocking<std::pair<Fragment, MatchKind>>([s = store_, p, a, k] { return s->get_metadata(p, a, k); });
}

Task<std::expected<std::pair<Fragment, Bytes>, StorageError>> ImmutableStoreInterface::get(Partition p, Address a,
                                                                                         MatchKind k) const {
    return blocking<std::pair<Fragment, Bytes>>([s = store_, p, a, k] { return s->get(p, a, k); });
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::put(Partition p, Address a, Fragment f,
                                                                     std::optional<Bytes> payload, bool force) const {
    return blocking<void>([s = store_, p, a, f, payload = std::move(payload), force]() mutable {
        return s->put(p, a, f, std::move(payload), force);
    });
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::obliterate(
    Partition p, Address a, std::shared_ptr<ObliterateCounters> c) const {
    return blocking<void>([s = store_, p, a, c = std::move(c)] { return s->obliterate(p, a, *c); });
}

Task<std::expected<uint64_t, StorageError>> ImmutableStoreInterface::evict_oldest(
    uint64_t capacity, bool, std::shared_ptr<MaintenanceProgress> observer) const {
    return blocking<uint64_t>([s = store_, capacity, observer = std::move(observer)]() -> std::expected<uint64_t, StorageError> {
        return local::evict_oldest(*s, capacity, observer.get());
    });
}

Task<std::expected<std::optional<uint64_t>, StorageError>> ImmutableStoreInterface::compact_packfiles(
    uint64_t max_size, std::optional<uint64_t> resume, bool, std::shared_ptr<MaintenanceProgress> observer) const {
    return blocking<std::optional<uint64_t>>([s = store_, max_size, resume, observer = std::move(observer)] {
        return local::compaction_step(*s, max_size, resume, observer.get());
    });
}

Task<std::optional<uint64_t>> ImmutableStoreInterface::compaction_resume_point() const {
    return [](std::shared_ptr<LocalImmutableStore> s) -> Task<std::optional<uint64_t>> {
        auto job = rt::spawn_blocking([s] { return local::compaction_resume_point(*s); });
        auto r = co_await std::move(job);
        co_return r ? *r : std::nullopt;
    }(store_);
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::verify(bool heal) const {
    return blocking<void>([s = store_, heal]() -> std::expected<void, StorageError> {
        local::verify(*s, heal);
        return {};
    });
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::stop() const {
    return blocking<void>([s = store_]() -> std::expected<void, StorageError> {
        s->stop();
        return {};
    });
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::flush(uint8_t option) const {
    return flush_all(store_, option != 0);
}

Task<uint64_t> ImmutableStoreInterface::entry_count() const {
    return [](std::shared_ptr<LocalImmutableStore> s) -> Task<uint64_t> {
        auto job = rt::spawn_blocking([s] { return s->entry_count(); });
        auto r = co_await std::move(job);
        co_return r ? *r : 0;
    }(store_);
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::repository_stats(std::array<uint8_t, 16> id) const {
    return [](std::shared_ptr<LocalImmutableStore> s, std::array<uint8_t, 16> id) -> Task<std::expected<void, StorageError>> {
        auto r = s->repository_stats(id);
        s.reset();
        co_return r;
    }(store_, id);
}

Task<std::expected<void, StorageError>> ImmutableStoreInterface::copy(Partition source_partition, Address source,
                                                                      Partition target_partition,
                                                                      varn_base::AddressContext target_context,
                                                                      bool remote_held) const {
    return blocking<void>([s = store_, source_partition, source, target_partition, target_context, remote_held] {
        return s->copy(source_partition, source, target_partition, target_context, remote_held);
    });
}

}  // namespace varn_storage::local
