#include "varn_revision/handles.hpp"

#include <algorithm>

namespace varn_revision {

using varn_base::Task;

namespace {

varn_storage::local::MutableKey key_bytes(const varn_base::Hash& key) { return key.bytes; }

// The local store, whose operations run on the blocking pool.
class LocalStore final : public MutableStore {
public:
    explicit LocalStore(varn_storage::local::MutableStoreInterface store) : store_(std::move(store)) {}

    Task<std::expected<MutableValue, StorageError>> load(MutablePartition partition, varn_base::Hash key,
                                                         uint32_t kind) override {
        return store_.load(partition, key_bytes(key), kind);
    }
    Task<std::expected<void, StorageError>> store(MutablePartition partition, varn_base::Hash key,
                                                  MutableValue value, uint32_t kind) override {
        return store_.store(partition, key_bytes(key), kind, value);
    }
    Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition partition,
                                                                     varn_base::Hash key, uint32_t kind,
                                                                     MutableValue expected,
                                                                     MutableValue value) override {
        return store_.compare_and_swap(partition, key_bytes(key), kind, expected, value);
    }
    Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition partition,
                                                                         uint32_t kind) override {
        return collect(store_.list(partition, kind));
    }
    Task<std::expected<void, StorageError>> flush(bool durable) override { return store_.flush(durable); }

private:
    static Task<std::expected<std::vector<MutableListItem>, StorageError>> collect(
        varn_base::sync::mpsc::Receiver<MutableListItem> items) {
        std::vector<MutableListItem> out;
        for (;;) {
            std::optional<MutableListItem> item = co_await items.recv();
            if (!item) break;
            out.push_back(*item);
        }
        co_return out;
    }

    varn_storage::local::MutableStoreInterface store_;
};

// Each operation holds its own reference to the store until it ends, so the
// store outlives the operation even when every handle is gone.
Task<std::expected<MutableValue, StorageError>> load_through(std::shared_ptr<MutableStore> store,
                                                             MutablePartition partition, varn_base::Hash key,
                                                             uint32_t kind) {
    auto pending = store->load(partition, key, kind);
    co_return co_await std::move(pending);
}

Task<std::expected<void, StorageError>> store_through(std::shared_ptr<MutableStore> store, MutablePartition partition,
                                                      varn_base::Hash key, MutableValue value, uint32_t kind) {
    auto pending = store->store(partition, key, value, kind);
    co_return co_await std::move(pending);
}

Task<std::expected<std::vector<MutableListItem>, StorageError>> list_through(std::shared_ptr<MutableStore> store,
                                                                             MutablePartition partition,
                                                                             uint32_t kind) {
    auto pending = store->list(partition, kind);
    co_return co_await std::move(pending);
}

}  // namespace

MutableHandle MutableHandle::local(varn_storage::local::MutableStoreInterface store) {
    return MutableHandle(std::make_shared<LocalStore>(std::move(store)));
}

Task<std::expected<MutableValue, StorageError>> MutableHandle::load(const MutablePartition& partition,
                                                                    const varn_base::Hash& key, uint32_t kind) const {
    return load_through(store_, partition, key, kind);
}

Task<std::expected<void, StorageError>> MutableHandle::store(const MutablePartition& partition,
                                                             const varn_base::Hash& key, const MutableValue& value,
                                                             uint32_t kind) const {
    return store_through(store_, partition, key, value, kind);
}

Task<std::expected<std::vector<MutableListItem>, StorageError>> MutableHandle::list(const MutablePartition& partition,
                                                                                    uint32_t kind) const {
    return list_through(store_, partition, kind);
}

namespace handles {

Task<std::optional<MutableValue>> load_or_none(MutableHandle handle, MutablePartition partition, MutableItemKey key) {
    auto pending = handle.load(partition, key);
    auto loaded = co_await std::move(pending);
    if (!loaded || std::all_of(loaded->begin(), loaded->end(), [](uint8_t b) { return b == 0; }))
        co_return std::nullopt;
    co_return *loaded;
}

}  // namespace handles

}  // namespace varn_revision
