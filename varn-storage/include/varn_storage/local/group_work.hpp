#pragma once
// Work that the immutable and the mutable store do alike over their groups
// and buckets, whatever their entry kind.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "varn_base/join.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/messages.hpp"

namespace varn_storage::local {

// Whether a bucket's sorted index lists every entry position once, in key
// order (`compare` < 0 for entries in order).
template <class Entries, class Index, class Compare>
bool index_is_sound(const Entries& entries, const Index& index, Compare compare) {
    const size_t n = entries.len();
    std::vector<uint8_t> seen(n, 0);
    const auto* prev = static_cast<decltype(&entries.get(0))>(nullptr);
    for (uint32_t v : index) {
        if (v >= n || seen[v]) return false;
        seen[v] = 1;
        const auto& e = entries.get(v);
        if (prev && compare(*prev, e) >= 0) return false;
        prev = &e;
    }
    return true;
}

// The entry positions in key order (equal keys keep their stored order).
template <class Entries, class Compare>
std::vector<uint32_t> key_order(const Entries& entries, Compare compare) {
    std::vector<uint32_t> order(entries.len());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return compare(entries.get(a), entries.get(b)) < 0;
    });
    return order;
}

// Runs `flush_one(group)` for every listed group on up to 16 threads; the
// first failure, if any.
template <class Error, class FlushOne>
std::optional<Error> flush_groups(const std::vector<uint32_t>& groups, FlushOne flush_one) {
    std::mutex first_lock;
    std::optional<Error> first;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < groups.size();) {
            auto r = flush_one(groups[i]);
            if (!r) {
                std::lock_guard l(first_lock);
                if (!first) first.emplace(std::move(r.error()));
            }
        }
    };
    const size_t threads = std::min<size_t>(groups.size(), 16);
    {
        std::vector<std::jthread> pool;
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
        worker();
    }
    return first;
}

// The interfaces' flush: each listed group's `flush_group(g, durable)` as a
// blocking job of its own, every job awaited; the first failure in group
// order under the flush message (a job that did not finish under
// `task_failed`).
template <class Store>
varn_base::Task<std::expected<void, StorageError>> flush_group_jobs(std::shared_ptr<Store> store,
                                                                   std::vector<uint32_t> groups, bool durable,
                                                                   std::string_view task_failed) {
    using Result = decltype(store->flush_group(uint32_t{}, durable));
    std::vector<varn_base::runtime::JoinHandle<Result>> jobs;
    for (uint32_t g : groups)
        jobs.push_back(varn_base::runtime::spawn_blocking([store, g, durable] { return store->flush_group(g, durable); }));
    std::optional<StorageError> first;
    for (auto& job : jobs) {
        auto r = co_await std::move(job);
        if (first) continue;
        if (!r)
            first.emplace(varn_error_set::forward_error<StorageError>(
                StorageError(varn_error_set::foreign_error(r.error(), task_failed)), messages::kFlush));
        else if (!*r)
            first.emplace(varn_error_set::forward_error<StorageError>(std::move(r->error()), messages::kFlush));
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return std::expected<void, StorageError>{};
}

}  // namespace varn_storage::local
