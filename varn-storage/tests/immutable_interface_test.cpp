// The task interface of the store on a runtime with a manual clock, and a
// concurrency stress of the core (run under the sanitizers too).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/store_maintenance.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage::local;
using varn_storage::StorageError;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
namespace fs = std::filesystem;

namespace {

Partition part(uint8_t b) {
    Partition p{};
    p[0] = b;
    return p;
}

Task<std::expected<ImmutableStoreInterface, StorageError>> open_iface(fs::path root) {
    ImmutableStoreOptions o;
    o.root = root;
    o.env = varn_testing::env_of({});
    co_return co_await ImmutableStoreInterface::open_for_repository(std::nullopt, std::nullopt, std::move(o), false);
}

Task<bool> put_one(ImmutableStoreInterface s, std::vector<uint8_t> c) {
    Address a{Hash::of(std::span<const uint8_t>(c)), {}};
    Fragment f{0, static_cast<uint32_t>(c.size()), c.size()};
    auto r = co_await s.put(part(1), a, f, Bytes::copy_of(c), false);
    co_return r.has_value();
}

Task<std::optional<std::vector<uint8_t>>> get_one(ImmutableStoreInterface s, Address a) {
    auto r = co_await s.get(part(1), a, MatchFull);
    if (!r) co_return std::nullopt;
    co_return r->second.to_vector();
}

Task<bool> wait_idle(ImmutableStoreInterface s, uint64_t secs) { co_return co_await s.wait_idle(secs, 0); }

Task<std::string> stats(ImmutableStoreInterface s) {
    auto r = co_await s.repository_stats({});
    co_return r ? std::string() : r.error().to_string();
}

Task<bool> flush(ImmutableStoreInterface s, uint8_t option) {
    auto r = co_await s.flush(option);
    co_return r.has_value();
}

Task<bool> put_remote_held(ImmutableStoreInterface s, std::vector<uint8_t> c) {
    Address a{Hash::of(std::span<const uint8_t>(c)), {}};
    Fragment f{flags::kOnRemote, static_cast<uint32_t>(c.size()), c.size()};
    auto r = co_await s.put(part(1), a, f, Bytes::copy_of(c), false);
    co_return r.has_value();
}

struct Progress : MaintenanceProgress {
    std::atomic<uint64_t> evicted{0};
    void eviction_end(uint64_t n) override { evicted = n; }
};

Task<std::string> maintain(ImmutableStoreInterface s, std::shared_ptr<Progress> progress) {
    std::string out;
    auto evicted = co_await s.evict_oldest(10, false, progress);
    out += "evicted " + (evicted ? std::to_string(*evicted) : evicted.error().to_string());
    auto count = co_await s.entry_count();
    out += ", left " + std::to_string(count);
    auto resume = co_await s.compaction_resume_point();
    out += ", resume " + (resume ? std::to_string(*resume) : std::string("none"));
    auto next = co_await s.compact_packfiles(1, std::nullopt, false, progress);
    out += ", next " + (next ? (*next ? std::to_string(**next) : std::string("none")) : next.error().to_string());
    resume = co_await s.compaction_resume_point();
    out += ", resume " + (resume ? std::to_string(*resume) : std::string("none"));
    auto verified = co_await s.verify(true);
    out += verified ? ", verified" : ", " + verified.error().to_string();
    co_return out;
}

}  // namespace

TEST(StoreInterface, MaintenanceOperationsRunAsTasks) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t;
    ImmutableStoreInterface s = **t.run(open_iface(tmp.path()));
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> c(200, static_cast<uint8_t>(i));
        ASSERT_TRUE(*t.run(put_remote_held(s, c)));
    }
    ASSERT_TRUE(*t.run(flush(s, 1)));
    auto progress = std::make_shared<Progress>();
    // Every bucket's share of a capacity of 10 is 0: all remote-held entries go.
    EXPECT_EQ(*t.run(maintain(s, progress)), "evicted 40, left 0, resume none, next 8, resume 8, verified");
    EXPECT_EQ(progress->evicted.load(), 40u);
}

TEST(StoreInterface, DelayedWriteBackRunsOnTheRuntimeClock) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t;
    auto opened = t.run(open_iface(tmp.path()));
    ASSERT_TRUE(opened && *opened);
    ImmutableStoreInterface s = **opened;
    std::vector<uint8_t> c(300, 7);
    const Address a{Hash::of(std::span<const uint8_t>(c)), {}};
    ASSERT_TRUE(*t.run(put_one(s, c)));
    const auto file = index_path(tmp.path() / "immutable", a.hash.bytes[0], 0);
    t.clock->wait_for_timers(1);
    EXPECT_FALSE(fs::exists(file));
    t.clock->advance(std::chrono::seconds(5));
    // The write-back commits the group's first level like a flush would.
    const auto dir = group_dir(tmp.path() / "immutable", a.hash.bytes[0]);
    // The bucket file and the level marker land in separate steps of the
    // commit; wait for the whole commit to show.
    varn_testing::wait_until([&] {
        auto level = fan_out::read_group_level(dir);
        return level && *level == 1u && !fs::exists(fan_out::pending_path(dir)) && fs::exists(file);
    });
    EXPECT_EQ(**t.run(get_one(s, a)), c);
    EXPECT_EQ(*t.run(stats(s)), "Operation not supported: repository_stats");
    EXPECT_TRUE(*t.run(flush(s, 1)));
}

TEST(StoreInterface, WaitIdleGivesUpOnABusyBucketAfterItsTimeout) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t;
    ImmutableStoreInterface s = **t.run(open_iface(tmp.path()));
    EXPECT_TRUE(*t.run(wait_idle(s, 1)));
    auto& cell = s.store()->group(9).slot(0);
    std::unique_lock busy(cell.lock);
    auto waiting = t.spawn(wait_idle(s, 1));
    t.clock->wait_for_timers(1);
    t.clock->advance(std::chrono::seconds(1));
    auto r = std::move(waiting).wait();
    busy.unlock();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(StoreInterface, WaitIdleNeverAnswersWhileAPutWaitsForItsBucket) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t;
    ImmutableStoreInterface s = **t.run(open_iface(tmp.path()));
    std::vector<uint8_t> c(300, 9);
    const Address a{Hash::of(std::span<const uint8_t>(c)), {}};
    auto& cell = s.store()->group(a.hash.bytes[0]).slot(0);
    // A long lookup holds the bucket; a put queues behind it.
    std::shared_lock lookup(cell.lock);
    std::thread put([&] {
        Fragment f{0, static_cast<uint32_t>(c.size()), c.size()};
        EXPECT_TRUE(s.store()->put(part(1), a, f, Bytes::copy_of(c), false));
    });
    varn_testing::wait_until([&] { return cell.lock.writer_ahead_now(); });
    // Further lookups wait behind the put.
    EXPECT_FALSE(s.store()->try_read_bucket(a.hash.bytes[0], 0));
    auto waiting = t.spawn(wait_idle(s, 5));
    t.clock->wait_for_timers(1);
    EXPECT_FALSE(waiting.is_finished());
    // The lookup ends, the put runs and ends: only now is the store idle,
    // with no time passed and no thread left waiting on the bucket.
    lookup.unlock();
    put.join();
    auto r = std::move(waiting).wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(**t.run(get_one(s, a)), c);
}

TEST(StoreInterface, ATimedOutIdleWaitLeavesNothingWaitingOnTheBucket) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t(2, 1);
    ImmutableStoreInterface s = **t.run(open_iface(tmp.path()));
    auto& cell = s.store()->group(9).slot(0);
    std::unique_lock busy(cell.lock);
    // More timed-out waits than the blocking pool has threads.
    for (int i = 0; i < 4; ++i) {
        auto waiting = t.spawn(wait_idle(s, 1));
        t.clock->wait_for_timers(1);
        t.clock->advance(std::chrono::seconds(1));
        auto r = std::move(waiting).wait();
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    // The one blocking thread is free for other work while the bucket stays busy.
    EXPECT_TRUE(*t.run(flush(s, 1)));
    busy.unlock();
    EXPECT_TRUE(*t.run(wait_idle(s, 1)));
}

TEST(StoreStress, SixteenThreadsPutGetObliterateCopyFlush) {
    varn_testing::TempDir tmp;
    ImmutableStoreOptions o;
    o.root = tmp.path();
    o.bucket_entry_limit = 8;
    o.delayed_write_back = false;
    o.env = varn_testing::env_of({});
    auto store = std::move(*LocalImmutableStore::open(o));
    // A shared pool of contents whose hashes fall into four groups: threads
    // meet in the same buckets and share payloads across partitions.
    std::vector<std::vector<uint8_t>> pool;
    for (int i = 0; pool.size() < 48; ++i) {
        std::vector<uint8_t> c(64 + (i * 37) % 900, static_cast<uint8_t>(i));
        c[0] = static_cast<uint8_t>(i >> 8);
        c[1] = static_cast<uint8_t>(i);
        if (Hash::of(std::span<const uint8_t>(c)).bytes[0] < 4) pool.push_back(std::move(c));
    }
    constexpr int kThreads = 16;
    constexpr int kOps = 300;
    std::vector<std::map<int, bool>> live(kThreads);  // pool index -> stored (own partition)
    std::atomic<int> failures{0};
    std::array<std::atomic<int>, 8> by_op{};
    auto worker = [&](int t) {
        std::mt19937 rng(t);
        auto addr = [&](int i) {
            Address a{Hash::of(std::span<const uint8_t>(pool[i])), {}};
            a.context.bytes[0] = static_cast<uint8_t>(t);
            return a;
        };
        for (int op = 0; op < kOps; ++op) {
            const int i = static_cast<int>(rng() % pool.size());
            const auto& c = pool[i];
            const int op_kind = static_cast<int>(rng() % 16) / 2;
            switch (op_kind) {
                case 0:
                case 1:
                case 2: {
                    Fragment f{0, static_cast<uint32_t>(c.size()), c.size()};
                    if (!store->put(part(t), addr(i), f, Bytes::copy_of(c), rng() % 10 == 0)) (++failures, ++by_op[op_kind]);
                    live[t][i] = true;
                    break;
                }
                case 3:
                case 4: {
                    auto r = store->get(part(t), addr(i), MatchFull);
                    const bool expect = live[t].count(i) && live[t][i];
                    if (expect != r.has_value() || (r && r->second.to_vector() != c)) (++failures, ++by_op[op_kind]);
                    break;
                }
                case 5: {
                    ObliterateCounters n;
                    auto r = store->obliterate(part(t), addr(i), n);
                    if (live[t].count(i) != r.has_value()) (++failures, ++by_op[op_kind]);
                    if (live[t].count(i)) live[t][i] = false;
                    break;
                }
                case 6: {
                    varn_base::AddressContext ctx;
                    ctx.bytes[0] = static_cast<uint8_t>(100 + t);
                    auto r = store->copy(part(t), addr(i), part(t), ctx, false);
                    if (live[t].count(i) != r.has_value()) (++failures, ++by_op[op_kind]);
                    break;
                }
                default:
                    if (rng() % 2 == 0 && !store->flush(rng() % 4 == 0)) (++failures, ++by_op[op_kind]);
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    }
    EXPECT_EQ(failures.load(), 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(by_op[k].load(), 0) << "operation kind " << k;
    ASSERT_TRUE(store->flush(true));
    store.reset();
    store = std::move(*LocalImmutableStore::open(o));
    for (int t = 0; t < kThreads; ++t)
        for (auto [i, stored] : live[t]) {
            Address a{Hash::of(std::span<const uint8_t>(pool[i])), {}};
            a.context.bytes[0] = static_cast<uint8_t>(t);
            auto r = store->get(part(t), a, MatchFull);
            ASSERT_EQ(r.has_value(), stored) << t << " " << i;
            if (r) {
                ASSERT_EQ(r->second.to_vector(), pool[i]);
            }
        }
}
