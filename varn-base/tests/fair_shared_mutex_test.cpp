// The writer-respecting reader-writer lock: no reader overtakes a waiting
// writer, and readiness can be watched without holding a thread.
#include "varn_base/fair_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using varn_base::FairSharedMutex;

namespace {
template <class F>
void wait_until(F cond) {
    while (!cond()) std::this_thread::yield();
}
}  // namespace

TEST(FairSharedMutex, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
    FairSharedMutex m;
    std::shared_lock first(m);
    std::vector<char> order;
    std::mutex order_lock;
    auto note = [&](char c) {
        std::lock_guard l(order_lock);
        order.push_back(c);
    };
    std::thread writer([&] {
        std::unique_lock w(m);
        note('w');
    });
    wait_until([&] { return m.writer_ahead_now(); });
    // A reader asking now waits: it must not overtake the writer.
    EXPECT_FALSE(m.try_lock_shared());
    std::atomic<bool> reader_started{false};
    std::thread reader([&] {
        reader_started = true;
        std::shared_lock r(m);
        note('r');
    });
    wait_until([&] { return reader_started.load(); });
    first.unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
    // Free again: both kinds are granted at once.
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    m.unlock_shared();
    m.unlock_shared();
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock_shared());
    m.unlock();
}

TEST(FairSharedMutex, WhenReadableWaitsForEveryWriterThatAskedBefore) {
    FairSharedMutex m;
    // Free: at once, on this thread.
    int now = 0;
    EXPECT_EQ(m.when_readable([&] { ++now; }), 0u);
    EXPECT_EQ(now, 1);
    // Readers alone do not delay it.
    {
        std::shared_lock r(m);
        EXPECT_EQ(m.when_readable([&] { ++now; }), 0u);
        EXPECT_EQ(now, 2);
    }
    std::unique_lock held(m);
    std::thread second_writer([&] { std::unique_lock w(m); });
    std::atomic<int> ready{0};
    const uint64_t id = m.when_readable([&] { ++ready; });
    ASSERT_NE(id, 0u);
    const uint64_t dropped = m.when_readable([&] { ready += 100; });
    EXPECT_TRUE(m.cancel(dropped));
    EXPECT_FALSE(m.cancel(dropped));
    EXPECT_EQ(ready.load(), 0);
    held.unlock();
    second_writer.join();
    // Both writers are done now: the request ran once, the withdrawn one never.
    EXPECT_EQ(ready.load(), 1);
    EXPECT_FALSE(m.cancel(id));
}
