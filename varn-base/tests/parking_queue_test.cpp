#include "parking_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "varn_base/runtime.hpp"

namespace {

using varn_base::runtime::detail::ParkingQueue;
using Queue = ParkingQueue<int>;

TEST(ParkingQueue, EveryItemIsTakenExactlyOnceUnderManyPostersAndTakers) {
    constexpr int kTakers = 8, kPosters = 8, kPerPoster = 20000;
    Queue q(true);
    std::atomic<int> taken{0};
    std::vector<std::atomic<int>> seen(kPosters * kPerPoster);
    std::vector<std::jthread> takers;
    for (int t = 0; t < kTakers; ++t)
        takers.emplace_back([&] {
            Queue::Sleeper me;
            while (auto v = q.take(me)) {
                seen[*v].fetch_add(1);
                taken.fetch_add(1);
            }
        });
    {
        std::vector<std::jthread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPerPoster; ++i) q.push(p * kPerPoster + i);
            });
    }
    q.stop();  // a draining queue: the takers end once all is taken
    takers.clear();
    EXPECT_EQ(taken.load(), kPosters * kPerPoster);
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

TEST(ParkingQueue, StopDrainsOrDropsWhatIsQueued) {
    struct Case {
        bool drain;
        int expected;
    };
    for (Case c : {Case{true, 3}, Case{false, 0}}) {
        Queue q(c.drain);
        for (int i = 0; i < 3; ++i) q.push(i);
        q.stop();
        q.push(99);  // after stop: dropped
        Queue::Sleeper me;
        int got = 0;
        while (auto v = q.take(me)) {
            EXPECT_EQ(*v, got);
            ++got;
        }
        EXPECT_EQ(got, c.expected) << "drain " << c.drain;
    }
}

TEST(ParkingQueue, AsksForThreadsUpToItsCapAndCountsRetiredOnes) {
    Queue q(true);
    EXPECT_EQ(q.push(1, 2), Queue::Pushed::NeedThread);
    EXPECT_EQ(q.push(2, 2), Queue::Pushed::NeedThread);
    EXPECT_EQ(q.push(3, 2), Queue::Pushed::Queued);
    q.thread_failed();
    EXPECT_EQ(q.push(4, 2), Queue::Pushed::NeedThread);
    Queue::Sleeper me;
    for (int expected : {1, 2, 3, 4}) EXPECT_EQ(q.take(me, std::chrono::nanoseconds(0)), expected);
    // Idle past its limit: the thread retires and no longer counts, so the
    // next job asks for a thread again instead of waiting for one that left.
    EXPECT_EQ(q.take(me, std::chrono::nanoseconds(0)), std::nullopt);
    EXPECT_EQ(q.push(5, 2), Queue::Pushed::NeedThread);
}

// The last handle of a runtime dropped inside one of its own jobs: the
// worker running that job must not touch the runtime once it is gone.
TEST(Runtime, LastHandleDroppedInsideItsOwnJob) {
    struct Args {
        varn_base::runtime::Handle* handle;
        std::promise<void> done;
    };
    auto* args = new Args{new varn_base::runtime::Handle(varn_base::runtime::build({.workers = 2})), {}};
    auto finished = args->done.get_future();
    (*args->handle)->post(
        [](void* p) {
            auto* a = static_cast<Args*>(p);
            delete a->handle;
            a->done.set_value();
            delete a;
        },
        args);
    finished.wait();
}

}  // namespace
