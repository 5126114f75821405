#pragma once
// Work that the immutable and the mutable store do alike over their groups
// and buckets, whatever their entry kind.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace varn_storage::local
