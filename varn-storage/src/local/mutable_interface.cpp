// The mutable store handle of engine code: every operation runs the blocking
// core on the runtime's blocking pool.
#include "varn_base/join.hpp"
#include "varn_storage/local/mutable_store.hpp"
#include "varn_storage/local/group_work.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

using varn_base::Task;
namespace rt = varn_base::runtime;
namespace msg = varn_storage::messages;

namespace {

template <class T, class F>
Task<std::expected<T, StorageError>> blocking(F f) {
    auto job = rt::spawn_blocking(std::move(f));
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(StorageError(varn_error_set::foreign_error(r.error(), "Task failed")));
    co_return std::move(*r);
}

Task<std::expected<void, StorageError>> flush_all(std::shared_ptr<LocalMutableStore> store, bool durable) {
    if (!store->folder()) co_return std::expected<void, StorageError>{};
    co_return co_await flush_group_jobs(store, store->dirty_groups(), durable, msg::kMutableFlushTask);
}

Task<std::expected<MutableStoreInterface, MutableStoreError>> open_task(MutableStoreOptions options) {
    auto job = rt::spawn_blocking([options = std::move(options)]() mutable { return LocalMutableStore::open(std::move(options)); });
    auto r = co_await std::move(job);
    if (!r)
        co_return std::unexpected(varn_error_set::forward_error<MutableStoreError>(
            MutableStoreError(varn_error_set::foreign_error(
                varn_base::IoError::custom(varn_base::IoErrorKind::Other,
                                           "Store lock task failed: " + r.error().to_string()),
                msg::kMutableLock)),
            msg::kCreateDataStore));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    co_return MutableStoreInterface(std::move(**r));
}

}  // namespace

Task<std::expected<MutableStoreInterface, MutableStoreError>> MutableStoreInterface::open(MutableStoreOptions options) {
    return open_task(std::move(options));
}

Task<std::expected<MutableValue, StorageError>> MutableStoreInterface::load(MutablePartition p, MutableKey k,
                                                                            uint32_t t) const {
    return blocking<MutableValue>([s = store_, p, k, t] { return s->load(p, k, t); });
}

Task<std::expected<void, StorageError>> MutableStoreInterface::store(MutablePartition p, MutableKey k, uint32_t t,
                                                                     MutableValue v) const {
    return blocking<void>([s = store_, p, k, t, v] { return s->store(p, k, t, v); });
}

Task<std::expected<MutableValue, StorageError>> MutableStoreInterface::compare_and_swap(MutablePartition p,
                                                                                        MutableKey k, uint32_t t,
                                                                                        MutableValue expected,
                                                                                        MutableValue v) const {
    return blocking<MutableValue>([s = store_, p, k, t, expected, v] { return s->compare_and_swap(p, k, t, expected, v); });
}

varn_base::sync::mpsc::Receiver<MutableListItem> MutableStoreInterface::list(MutablePartition p, uint32_t t) const {
    auto [tx, rx] = varn_base::sync::mpsc::unbounded_channel<MutableListItem>();
    if (t == 0) return std::move(rx);
    // One job per group, all started at once; each holds a sender, so the
    // stream ends when the last group is done. A group whose bucket cannot
    // be loaded ends early and its error is dropped; a job whose receiver is
    // gone stops.
    for (uint32_t g = 0; g < 256; ++g) {
        auto job = rt::spawn_blocking([s = store_, p, t, g, tx]() mutable {
            (void)s->list_group(g, p, t, [&](const MutableListItem& item) { return tx.send(item).has_value(); });
        });
        (void)job;
    }
    return std::move(rx);
}

Task<std::expected<void, StorageError>> MutableStoreInterface::flush(bool durable) const {
    return flush_all(store_, durable);
}

}  // namespace varn_storage::local
