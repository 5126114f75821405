#pragma once
// The revision engine's access to a repository's mutable store: anchors,
// branch heads and metadata pointers, instance records and cached file
// times are all 32-byte items under (16-byte partition, 32-byte key, item
// kind), read and written through one `MutableHandle`.
//
// The handle passes every outcome through unchanged: a missing item is the
// store's not-found error, an all-zero value is what the store says it is.
// Callers that treat "absent", "all zero" and "unreadable" alike (anchor and
// file-time loads) use `handles::load_or_none`.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/keys.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/local/mutable_store.hpp"

namespace varn_revision {

using MutablePartition = varn_storage::local::MutablePartition;
using MutableValue = varn_storage::local::MutableValue;
// A listed item: its stored key (byte 2 holds the item kind) and value.
using MutableListItem = varn_storage::local::MutableListItem;
using varn_storage::StorageError;

// The operations of a mutable store, in this order: load, store,
// compare-and-swap, list, flush. The local store is one; a test may put a
// store of its own behind a handle.
class MutableStore {
public:
    virtual ~MutableStore() = default;
    // The value, or a not-found error when the item is absent or all zero.
    virtual varn_base::Task<std::expected<MutableValue, StorageError>> load(MutablePartition partition,
                                                                            varn_base::Hash key, uint32_t kind) = 0;
    // Storing 32 zero bytes clears the item.
    virtual varn_base::Task<std::expected<void, StorageError>> store(MutablePartition partition, varn_base::Hash key,
                                                                     MutableValue value, uint32_t kind) = 0;
    // The value found; the swap took place exactly when it equals `expected`.
    virtual varn_base::Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition partition,
                                                                                        varn_base::Hash key,
                                                                                        uint32_t kind,
                                                                                        MutableValue expected,
                                                                                        MutableValue value) = 0;
    // Every item of `kind` in `partition`.
    virtual varn_base::Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition partition,
                                                                                            uint32_t kind) = 0;
    virtual varn_base::Task<std::expected<void, StorageError>> flush(bool durable) = 0;
};

// A shared reference to a repository's mutable store. Copies share the
// store; every operation takes its own reference for as long as it runs, so
// an operation may outlive the handle it was started from. Any number of
// operations may be in flight at once; their order is the store's.
class MutableHandle {
public:
    explicit MutableHandle(std::shared_ptr<MutableStore> store) : store_(std::move(store)) {}
    // A handle on the local store behind `store`.
    static MutableHandle local(varn_storage::local::MutableStoreInterface store);

    const std::shared_ptr<MutableStore>& store() const noexcept { return store_; }

    varn_base::Task<std::expected<MutableValue, StorageError>> load(const MutablePartition& partition,
                                                                    const varn_base::Hash& key, uint32_t kind) const;
    varn_base::Task<std::expected<MutableValue, StorageError>> load(const MutablePartition& partition,
                                                                    const MutableItemKey& key) const {
        return load(partition, key.hash, key.kind);
    }
    varn_base::Task<std::expected<void, StorageError>> store(const MutablePartition& partition,
                                                             const varn_base::Hash& key, const MutableValue& value,
                                                             uint32_t kind) const;
    varn_base::Task<std::expected<void, StorageError>> store(const MutablePartition& partition,
                                                             const MutableItemKey& key,
                                                             const MutableValue& value) const {
        return store(partition, key.hash, value, key.kind);
    }
    varn_base::Task<std::expected<std::vector<MutableListItem>, StorageError>> list(const MutablePartition& partition,
                                                                                    uint32_t kind) const;

private:
    std::shared_ptr<MutableStore> store_;
};

namespace handles {

// The item under (partition, key, kind), as the store answers.
inline varn_base::Task<std::expected<MutableValue, StorageError>> load(const MutableHandle& handle,
                                                                       const MutablePartition& partition,
                                                                       const varn_base::Hash& key, uint32_t kind) {
    return handle.load(partition, key, kind);
}
inline varn_base::Task<std::expected<void, StorageError>> store(const MutableHandle& handle,
                                                                const MutablePartition& partition,
                                                                const varn_base::Hash& key, const MutableValue& value,
                                                                uint32_t kind) {
    return handle.store(partition, key, value, kind);
}
inline varn_base::Task<std::expected<std::vector<MutableListItem>, StorageError>> list(
    const MutableHandle& handle, const MutablePartition& partition, uint32_t kind) {
    return handle.list(partition, kind);
}

// The item's value, or none when it is absent, all zero or cannot be read
// (the failure is dropped).
varn_base::Task<std::optional<MutableValue>> load_or_none(MutableHandle handle, MutablePartition partition,
                                                          MutableItemKey key);

}  // namespace handles

}  // namespace varn_revision
