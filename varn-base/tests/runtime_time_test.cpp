#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "varn_testing/runtime.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/time.hpp"

using namespace varn_base;
using namespace varn_base::runtime;
using namespace std::chrono_literals;
using varn_testing::TestRuntime;
using varn_testing::wait_until;

namespace {

Task<time::Instant> sleep_for(time::Duration d) {
    co_await time::sleep(d);
    co_return time::now();
}

TEST(Time, SleepEndsWhenTheClockReachesItsDeadline) {
    TestRuntime t;
    auto start = t.clock->now();
    auto h = t.spawn(sleep_for(5s));
    t.clock->wait_for_timers(1);
    t.clock->advance(4s);
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(t.clock->pending_timers(), 1u);
    t.clock->advance(1s);
    EXPECT_EQ(std::move(h).wait().value(), start + 5s);
}

Task<std::vector<time::Duration>> ticks(std::shared_ptr<sync::Notify> resume, time::Instant origin,
                                        std::atomic<bool>* first) {
    time::Interval iv(10ms);
    std::vector<time::Duration> at;
    at.push_back(co_await iv.tick() - origin);  // at once
    first->store(true);
    co_await resume->notified();                // meanwhile 35 ms pass
    for (int i = 0; i < 4; ++i) at.push_back(co_await iv.tick() - origin);
    co_return at;
}

TEST(Time, IntervalTicksAtOnceThenBurstsMissedTicks) {
    TestRuntime t;
    auto resume = std::make_shared<sync::Notify>();
    auto origin = t.clock->now();
    std::atomic<bool> first{false};
    auto h = t.spawn(ticks(resume, origin, &first));
    wait_until([&] { return first.load(); });
    t.clock->advance(35ms);
    resume->notify_one();
    t.clock->wait_for_timers(1);  // three missed ticks came at once; the fourth waits
    EXPECT_FALSE(h.is_finished());
    t.clock->advance(5ms);
    EXPECT_EQ(std::move(h).wait().value(), (std::vector<time::Duration>{0ms, 10ms, 20ms, 30ms, 40ms}));
}

Task<int> blocks_its_thread(std::shared_future<void> release, std::atomic<bool>* started) {
    started->store(true);
    release.wait();  // ignores cancellation entirely (never do this in real code)
    co_return 1;
}

Task<std::expected<int, time::Elapsed>> with_timeout(time::Duration d, Task<int> inner) {
    co_return co_await time::timeout(d, std::move(inner));
}

TEST(Timeout, ReturnsAtTheDeadlineEvenWhenTheOperationIgnoresCancellation) {
    TestRuntime t(3);
    std::promise<void> release;
    std::atomic<bool> started{false};
    auto h = t.spawn(with_timeout(10ms, blocks_its_thread(release.get_future().share(), &started)));
    t.clock->wait_for_timers(1);
    wait_until([&] { return started.load(); });
    t.clock->advance(10ms);
    auto r = std::move(h).wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().to_string(), "deadline has elapsed");
    release.set_value();
}

Task<int> value_after(time::Duration d, int v) {
    co_await time::sleep(d);
    co_return v;
}

TEST(Timeout, OperationFinishingInTheSameInstantWins) {
    TestRuntime t;
    for (int i = 0; i < 50; ++i) {
        auto h = t.spawn(with_timeout(10ms, value_after(10ms, 7)));
        t.clock->wait_for_timers(2);
        t.clock->advance(10ms);
        auto r = std::move(h).wait();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->has_value()) << "round " << i;
        EXPECT_EQ(**r, 7);
    }
}

TEST(Timeout, EarlyAndLateOperations) {
    TestRuntime t;
    auto early = t.spawn(with_timeout(10ms, value_after(3ms, 1)));
    t.clock->wait_for_timers(2);
    t.clock->advance(3ms);
    EXPECT_EQ(std::move(early).wait().value().value(), 1);
    EXPECT_EQ(t.clock->pending_timers(), 0u);  // the deadline timer went with it

    auto late = t.spawn(with_timeout(10ms, value_after(11ms, 1)));
    t.clock->wait_for_timers(2);
    t.clock->advance(10ms);
    EXPECT_FALSE(std::move(late).wait().value().has_value());
    wait_until([&] { return t.clock->pending_timers() == 0; });  // the late one was cancelled
}

}  // namespace

namespace {

Task<int> tick_forever(std::atomic<int>* ticks) {
    time::Interval iv(1s);
    for (;;) {
        co_await iv.tick();
        ticks->fetch_add(1);
    }
}

TEST(Time, AnIntervalLoopIsAbortable) {
    TestRuntime t;
    std::atomic<int> ticks{0};
    auto h = t.spawn(tick_forever(&ticks));
    t.clock->wait_for_timers(1);  // first tick came at once; waiting for the second
    t.clock->advance(1s);
    wait_until([&] { return ticks.load() == 2 && t.clock->pending_timers() == 1; });
    h.abort();
    auto r = JoinHandle<int>(h.state()).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(t.clock->pending_timers(), 0u);
}

}  // namespace

namespace {

Task<bool> real_clock_paths() {
    // A deadline already past fires at once through the runtime's own timers.
    auto before = time::now();
    co_await time::sleep_until(before - 1s);
    // A far deadline whose operation ends first is cancelled, not waited for.
    auto r = co_await time::timeout(1h, value_after(0s, 3));
    co_return r.has_value() && *r == 3;
}

TEST(Time, RealClockFiresPastDeadlinesAndCancelsUnusedOnes) {
    RuntimeOptions opts;  // no clock: the runtime's own timers
    opts.workers = 2;
    varn_base::runtime::OwnedRuntime rt(opts);
    auto r = spawn_on(*rt.handle(), real_clock_paths(), std::nullopt).wait();
    EXPECT_TRUE(r.value());
}

}  // namespace
