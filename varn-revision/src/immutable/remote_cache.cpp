#include "varn_revision/immutable/remote_cache.hpp"

#include <algorithm>
#include <chrono>

#include "varn_base/join.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/state/state_tasks.hpp"
#include "varn_storage/fragment_list.hpp"

namespace varn_revision::immutable {

namespace {

using varn_base::Address;
using varn_base::runtime::JoinSet;
using varn_base::Task;
using varn_storage::FragmentData;
using varn_storage::write::Partition;
using varn_storage::write::Remote;
using varn_storage::write::Store;

// Sorted by their 48 bytes (hash first), repeats dropped, and a leading zero
// hash dropped.
void sort_pending(std::vector<Address>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (!v.empty() && v.front().hash.is_zero()) v.erase(v.begin());
}

struct Queried {
    std::vector<Address> batch;
    std::vector<varn_storage::local::MatchKind> found;  // empty when the query failed
};

struct Fetched {
    Address address;
    FragmentData data;
};

Task<Queried> query_batch(Store store, Partition partition, std::vector<Address> batch) {
    auto asking = store.query_many(partition, batch, varn_storage::local::MatchHash);
    auto answer = co_await std::move(asking);
    Queried out{std::move(batch), {}};
    if (answer && answer->size() == out.batch.size()) out.found = std::move(*answer);
    co_return out;
}

Task<std::optional<Fetched>> fetch_one(Remote remote, Address address) {
    auto getting = remote->get(address);
    auto got = co_await std::move(getting);
    if (!got) co_return std::nullopt;
    co_return Fetched{address, std::move(*got)};
}

Task<bool> store_one(Store store, Partition partition, Fetched fetched) {
    auto putting = store.put(partition, fetched.address, fetched.data.fragment, std::move(fetched.data.payload), false);
    auto put = co_await std::move(putting);
    co_return put.has_value();
}

// Members of a fetched list go to the next pass; the fragment itself is
// stored locally as it came.
void take_fetched(Fetched&& fetched, std::vector<Address>& next, JoinSet<bool>& stores, const RemoteCacheTarget& t) {
    if (varn_storage::is_list(fetched.data.fragment)) {
        varn_storage::FragmentListView list(fetched.data.payload.span());
        for (size_t i = 0; i < list.size(); ++i) next.push_back(Address{list.hash(i), fetched.address.context});
    }
    stores.spawn(store_one(t.store, t.partition, std::move(fetched)));
}

}  // namespace

Task<RemoteCacheCounts> cache_addresses(std::vector<Address> roots, RemoteCacheTarget target) {
    RemoteCacheCounts counts;
    if (!target.connect) co_return counts;
    auto connecting = target.connect();
    std::optional<Remote> connected = co_await std::move(connecting);
    if (!connected || !*connected) co_return counts;
    const Remote remote = std::move(*connected);

    sort_pending(roots);
    std::vector<Address> pending = std::move(roots);
    const auto started = std::chrono::steady_clock::now();
    JoinSet<std::optional<Fetched>> fetches;
    JoinSet<bool> stores;
    std::vector<Address> next;
    while (!pending.empty()) {
        counts.examined += pending.size();
        JoinSet<Queried> queries;
        for (size_t end = pending.size(); end > 0;) {
            const size_t begin = end > kCacheQueryBatch ? end - kCacheQueryBatch : 0;
            queries.spawn(query_batch(target.store, target.partition,
                                      std::vector<Address>(pending.begin() + begin, pending.begin() + end)));
            end = begin;
        }
        for (;;) {
            auto joining = queries.join_next();
            auto queried = co_await joining;
            if (!queried) break;
            if (!*queried) continue;
            const Queried& q = **queried;
            for (size_t i = 0; i < q.found.size(); ++i) {
                if (q.found[i] != varn_storage::local::MatchNone) continue;
                ++counts.requested;
                while (fetches.len() >= kCacheTasksInFlight) {
                    auto waiting = fetches.join_next();
                    auto done = co_await waiting;
                    if (done && *done && **done) {
                        while (stores.len() >= kCacheTasksInFlight) {
                            auto store_wait = stores.join_next();
                            (void)co_await store_wait;
                        }
                        take_fetched(std::move(***done), next, stores, target);
                    }
                }
                fetches.spawn(fetch_one(remote, q.batch[i]));
            }
        }
        for (;;) {
            auto waiting = fetches.join_next();
            auto done = co_await waiting;
            if (!done) break;
            if (!*done || !**done) continue;
            while (stores.len() >= kCacheTasksInFlight) {
                auto store_wait = stores.join_next();
                (void)co_await store_wait;
            }
            take_fetched(std::move(***done), next, stores, target);
        }
        for (;;) {
            auto store_wait = stores.join_next();
            auto stored = co_await store_wait;
            if (!stored) break;
        }
        sort_pending(next);
        pending = std::move(next);
        next.clear();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    varn_base::log::write(varn_base::log::kDebug, "varn_revision::immutable",
                          "Cached {} / {} immutable fragments from remote in {:.3}s", counts.requested,
                          counts.examined, seconds);
    co_return counts;
}

Task<std::expected<RemoteCacheCounts, EngineError>> cache_from_remote(state::StateHandle state,
                                                                      state::ContentReader reader,
                                                                      RemoteCacheTarget target) {
    auto reading = state::tasks::deserialize_tree(state, std::move(reader));
    auto tree = co_await std::move(reading);
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    const state::StateHeader header = state->header();
    std::vector<Address> roots;
    roots.reserve(5);
    for (const varn_base::Hash& h : {tree->node_block_list_hash(), header.metadata_address(), header.link_list_hash(),
                                     tree->delta_block_hash(), tree->file_metadata_block_list_hash()})
        roots.push_back(Address::from_hash(h));
    auto caching = cache_addresses(std::move(roots), std::move(target));
    RemoteCacheCounts counts = co_await std::move(caching);
    co_return counts;
}

}  // namespace varn_revision::immutable
