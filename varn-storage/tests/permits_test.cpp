#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "varn_base/log.hpp"
#include "varn_storage/permits.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::concurrency;
using varn_base::Task;
using varn_testing::TestRuntime;
using varn_testing::wait_until;

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(uint32_t level, const char* target, size_t tl, const char* msg, size_t ml) {
    std::string t(target, tl);
    if (t != kLogTarget) return;
    std::lock_guard lk(g_log_mu);
    g_log.push_back(std::to_string(level) + " " + t + " " + std::string(msg, ml));
}

Task<uint32_t> take_memory(PermitPools* pools, uint64_t bytes, std::atomic<int>* order, int me) {
    auto p = co_await acquire_memory_permit(bytes, *pools);
    order->store(order->load() * 10 + me);
    co_return p ? p->count() : 0;
}

Task<bool> hold_file(PermitPools* pools, std::shared_ptr<varn_base::sync::Semaphore> release) {
    auto p = co_await acquire_file_permit(*pools);
    if (!p) co_return false;
    auto gate = co_await varn_base::sync::Semaphore::acquire_owned(release, 1);
    co_return true;
}

}  // namespace

TEST(BufferPermits, Table) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 4},          {1, 4},          {4096, 4},           {4097, 5},          {5120, 5},
        {5121, 6},       {65536, 64},     {262144, 256},       {1048576, 1024},    {268435456, 262144},
        {268435457, 262144}, {UINT64_MAX, 262144},
    };
    for (auto [bytes, permits] : cases) EXPECT_EQ(buffer_permits(bytes), permits) << bytes;
}

TEST(PermitPools, FilePoolTakesTheLimitAtFirstUseAndLogsIt) {
    {
        std::lock_guard lk(g_log_mu);
        g_log.clear();
    }
    varn_base::log::install(capture, 2);
    {
        PermitPools pools;
        EXPECT_EQ(pools.file_parallel_limit()->available_permits(), 10'000u);
        pools.set_file_count_limit(50);
        EXPECT_EQ(pools.file_parallel_limit()->available_permits(), 10'000u);
        EXPECT_EQ(pools.memory_permits()->available_permits(), 1'048'576u);
        EXPECT_EQ(pools.compress_task_limit(), nullptr);
        pools.set_compress_task_limit(2);
        EXPECT_EQ(pools.compress_task_limit(), nullptr);  // decided once: no pool
    }
    {
        PermitPools pools;
        pools.set_compress_task_limit(2);
        EXPECT_EQ(pools.compress_task_limit()->available_permits(), 2u);
    }
    varn_base::log::install(nullptr, 0);
    std::lock_guard lk(g_log_mu);
    EXPECT_EQ(g_log, (std::vector<std::string>{"2 varn_storage::concurrency File parallel count limit set to 10000",
                                               "2 varn_storage::concurrency Compress task limit set to 2"}));
}

TEST(PermitPools, ALimitOfThreeMakesTheFourthFileWait) {
    TestRuntime t;
    PermitPools pools;
    pools.set_file_count_limit(3);
    auto gate = std::make_shared<varn_base::sync::Semaphore>(0);
    std::vector<varn_base::runtime::JoinHandle<bool>> held;
    for (int i = 0; i < 4; ++i) held.push_back(t.spawn(hold_file(&pools, gate)));
    wait_until([&] { return pools.file_parallel_limit()->queued() == 1; });
    pools.set_file_count_limit(50);  // too late for this pool
    EXPECT_EQ(pools.file_parallel_limit()->available_permits(), 0u);
    gate->add_permits(4);
    for (auto& h : held) EXPECT_TRUE(std::move(h).wait().value());
    EXPECT_EQ(pools.file_parallel_limit()->available_permits(), 3u);
}

TEST(PermitPools, ClosedFilePoolFailsWithItsMessage) {
    TestRuntime t;
    PermitPools pools;
    pools.file_parallel_limit()->close();
    auto r = t.run(acquire_file_permit(pools)).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Failed to acquire file limit permit: semaphore closed");
    const auto& loc = r.error().trace().locations().at(0);
    EXPECT_STREQ(loc.file, "varn-storage/src/concurrency");
    EXPECT_EQ(loc.line, 103u);
    EXPECT_EQ(loc.column, 10u);
}

TEST(PermitPools, MemoryRequestsAreServedInArrivalOrder) {
    TestRuntime t;
    PermitPools pools;
    std::atomic<int> order{0};
    // Four maximal requests fill the pool.
    auto held = std::make_shared<std::vector<MemoryPermit>>();
    for (int i = 0; i < 4; ++i) {
        auto p = t.run(acquire_memory_permit(uint64_t{1} << 40, pools)).value();
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->count(), 262'144u);
        held->push_back(std::move(*p));
    }
    EXPECT_EQ(pools.memory_permits()->available_permits(), 0u);
    auto big = t.spawn(take_memory(&pools, 268'435'456, &order, 1));
    wait_until([&] { return pools.memory_permits()->queued() == 1; });
    auto small = t.spawn(take_memory(&pools, 1, &order, 2));
    wait_until([&] { return pools.memory_permits()->queued() == 2; });
    // Free more than the small request needs, less than the head needs.
    auto part = held->back().split(1000);
    ASSERT_TRUE(part.has_value());
    part.reset();
    EXPECT_EQ(pools.memory_permits()->queued(), 2u);
    EXPECT_EQ(order.load(), 0);
    held->pop_back();  // the rest of one maximal permit
    EXPECT_EQ(std::move(big).wait().value(), 262'144u);
    EXPECT_EQ(std::move(small).wait().value(), 4u);
    EXPECT_EQ(order.load(), 12);
}

TEST(MemoryPermit, SplitLeavesTheRestOrNothing) {
    auto pool = std::make_shared<varn_base::sync::Semaphore>(10);
    MemoryPermit p(std::move(varn_base::sync::Semaphore::try_acquire_owned(pool, 10).value()));
    auto four = p.split(4);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->count(), 4u);
    EXPECT_EQ(p.count(), 6u);
    EXPECT_FALSE(p.split(7).has_value());
    EXPECT_EQ(p.count(), 6u);
    four.reset();
    EXPECT_EQ(pool->available_permits(), 4u);
}

namespace {
Task<std::vector<uint32_t>> parts_of(PermitPools* pools, std::optional<MemoryPermit> budget,
                                     std::vector<uint64_t> sizes) {
    std::vector<uint32_t> counts;
    std::vector<MemoryPermit> keep;
    for (uint64_t s : sizes) {
        auto p = co_await permit_for_part(budget, s, *pools);
        counts.push_back(p ? p->count() : 0);
        if (p) keep.push_back(std::move(*p));
    }
    co_return counts;
}
Task<std::optional<MemoryPermit>> take(PermitPools* pools, uint64_t bytes) {
    co_return co_await acquire_memory_permit(bytes, *pools);
}
}  // namespace

TEST(MemoryPermit, PartsSplitOffTheBudgetThenGiveItBackBeforeWaiting) {
    TestRuntime t;
    PermitPools pools;
    // Hold everything but the budget, so that a wait while holding the rest
    // of the budget could never end.
    std::vector<MemoryPermit> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::move(*t.run(take(&pools, uint64_t{1} << 40)).value()));
    others.push_back(std::move(*t.run(take(&pools, 262'144 * 1024 - 300 * 1024)).value()));
    auto budget = t.run(take(&pools, 300 * 1024)).value();
    ASSERT_EQ(pools.memory_permits()->available_permits(), 0u);
    // 300 permits: two parts of 128 split off it; the third no longer fits
    // the 44 left. Only 100 are free elsewhere: the part gets its 128 only
    // because the 44 go back before it waits.
    others.back().split(100).reset();
    auto counts = t.run(parts_of(&pools, std::move(budget), {128 * 1024, 128 * 1024, 128 * 1024})).value();
    EXPECT_EQ(counts, (std::vector<uint32_t>{128, 128, 128}));
}

#include "varn_storage/retry.hpp"

TEST(Retry, DefaultAndFileBackoffs) {
    auto d = default_backoff();
    EXPECT_EQ(d.delay_ms, 50u);
    EXPECT_EQ(d.max_delay_ms, 10'000u);
    EXPECT_EQ(d.max_attempts, 60u);
    EXPECT_FLOAT_EQ(d.jitter, 0.1f);
    auto f = file_backoff();
    EXPECT_EQ(f.delay_ms, 10u);
    EXPECT_EQ(f.max_attempts, 10u);
}
