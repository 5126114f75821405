// The keep-alive task holds its handles for its duration on the manual clock.
#include <gtest/gtest.h>

#include "varn_storage/keep_alive.hpp"
#include "varn_testing/runtime.hpp"

using namespace std::chrono_literals;

TEST(KeepAlive, HoldsHandlesForTheDurationThenReleasesThem) {
    EXPECT_EQ(varn_storage::keep_alive_duration(std::nullopt), 10s);
    EXPECT_EQ(varn_storage::keep_alive_duration(0), 10s);
    EXPECT_EQ(varn_storage::keep_alive_duration(3), 3s);

    varn_testing::TestRuntime rt;
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    std::weak_ptr<int> wa = a, wb = b;
    // Two calls five seconds apart, each keeping the stores ten seconds.
    auto first = rt.spawn(varn_storage::keep_stores_alive_task(10s, a, b));
    rt.clock->wait_for_timers(1);
    rt.clock->advance(5s);
    auto second = rt.spawn(varn_storage::keep_stores_alive_task(10s, a, b));
    rt.clock->wait_for_timers(2);
    a.reset();
    b.reset();
    rt.clock->advance(5s);
    (void)std::move(first).wait();
    EXPECT_FALSE(wa.expired());
    rt.clock->advance(4s);
    EXPECT_FALSE(wb.expired());
    rt.clock->advance(1s);
    (void)std::move(second).wait();
    EXPECT_TRUE(wa.expired());
    EXPECT_TRUE(wb.expired());
}
