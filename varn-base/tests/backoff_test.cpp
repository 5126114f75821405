#include "varn_base/backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "varn_base/time.hpp"
#include "varn_testing/runtime.hpp"

using varn_base::Backoff;
using namespace std::chrono_literals;

namespace {

// Runs every wait of `b` to the end on a manual clock; returns the slept
// milliseconds of each wait that answered true.
struct WaitLog {
    std::vector<int64_t> slept;
    int falses = 0;
};

varn_base::Task<WaitLog> run_waits(Backoff b, int calls) {
    WaitLog log;
    for (int i = 0; i < calls; ++i) {
        auto before = varn_base::time::now();
        bool ok = co_await b.wait();
        if (ok)
            log.slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(varn_base::time::now() - before).count());
        else
            ++log.falses;
    }
    co_return log;
}

WaitLog drive(Backoff b, int calls) {
    varn_testing::TestRuntime rt;
    auto handle = rt.spawn(run_waits(b, calls));
    while (!handle.is_finished()) {
        if (!rt.clock->advance_to_next()) std::this_thread::yield();
    }
    return std::move(handle).wait().value();
}

}  // namespace

TEST(Backoff, DoublesToTheCeilingThenGivesUp) {
    auto log = drive(Backoff::make(2, 500, 10, 0.0f), 11);
    EXPECT_EQ(log.slept, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 500, 500}));
    EXPECT_EQ(log.falses, 1);
}

TEST(Backoff, EdgeSettings) {
    EXPECT_EQ(drive(Backoff::make(100, 1000, 0, 0.1f), 1).falses, 1);  // no waits allowed
    auto zero = drive(Backoff::make(0, 500, 3, 0.1f), 3);
    EXPECT_EQ(zero.slept, (std::vector<int64_t>{0, 0, 0}));
    auto jittered = drive(Backoff::make(100, 10000, 4, 0.1f), 4);
    ASSERT_EQ(jittered.slept.size(), 4u);
    const int64_t base[] = {100, 200, 400, 800};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(jittered.slept[i], base[i]);
        EXPECT_LE(jittered.slept[i], base[i] + base[i] / 10);
    }
}

TEST(Backoff, JitterIsCappedAndSaturates) {
    Backoff b = Backoff::make(1'000'000, 2'000'000, 3, 0.1f);
    EXPECT_EQ(b.jitter_ms(0.99f), 100u);
    EXPECT_EQ(b.jitter_ms(0.0f), 0u);
    Backoff nan = Backoff::make(10, 10, 1, std::nanf(""));
    EXPECT_EQ(nan.jitter_ms(0.5f), 0u);
    Backoff neg = Backoff::make(10, 10, 1, -1.0f);
    EXPECT_EQ(neg.jitter_ms(0.5f), 0u);
}
