#pragma once
// A mutable store in memory that counts its loads and stores; `broken`
// fails every call. Header-only: its users link varn_revision themselves.
#include <map>
#include <mutex>
#include <tuple>

#include "varn_revision/handles.hpp"

namespace varn_testing {

class CountingMutableStore final : public varn_revision::MutableStore {
public:
    using Key = std::tuple<varn_revision::MutablePartition, varn_base::Hash, uint32_t>;
    varn_base::Task<std::expected<varn_revision::MutableValue, varn_revision::StorageError>> load(varn_revision::MutablePartition p, varn_base::Hash k, uint32_t kind) override {
        std::lock_guard lk(mu);
        ++loads;
        if (broken) co_return varn_error_set::fail(varn_error_set::kind::Disconnected{});
        auto it = items.find({p, k, kind});
        if (it == items.end()) co_return varn_error_set::fail(varn_error_set::kind::NotFound{});
        co_return it->second;
    }
    varn_base::Task<std::expected<void, varn_revision::StorageError>> store(varn_revision::MutablePartition p, varn_base::Hash k, varn_revision::MutableValue v, uint32_t kind) override {
        std::lock_guard lk(mu);
        ++stores;
        if (broken) co_return varn_error_set::fail(varn_error_set::kind::Disconnected{});
        items[{p, k, kind}] = v;
        co_return std::expected<void, varn_revision::StorageError>{};
    }
    varn_base::Task<std::expected<varn_revision::MutableValue, varn_revision::StorageError>> compare_and_swap(
        varn_revision::MutablePartition, varn_base::Hash, uint32_t, varn_revision::MutableValue,
        varn_revision::MutableValue) override {
        co_return varn_error_set::fail(varn_error_set::kind::Disconnected{});
    }
    varn_base::Task<std::expected<std::vector<varn_revision::MutableListItem>, varn_revision::StorageError>> list(varn_revision::MutablePartition, uint32_t) override {
        co_return std::vector<varn_revision::MutableListItem>{};
    }
    varn_base::Task<std::expected<void, varn_revision::StorageError>> flush(bool) override { co_return std::expected<void, varn_revision::StorageError>{}; }

    std::mutex mu;
    std::map<Key, varn_revision::MutableValue> items;
    int loads = 0, stores = 0;
    bool broken = false;
};

}  // namespace varn_testing
