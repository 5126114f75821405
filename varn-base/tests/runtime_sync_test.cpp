#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "varn_testing/runtime.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/join.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/time.hpp"

using namespace varn_base;
using namespace varn_base::runtime;
using namespace varn_base::sync;
using namespace std::chrono_literals;
using varn_testing::TestRuntime;
using varn_testing::wait_until;

namespace {

// -------------------------------------------------------------- Semaphore

Task<size_t> hold_for_a_moment(std::shared_ptr<Semaphore> s, size_t n, std::atomic<int>* order, int me) {
    auto p = co_await Semaphore::acquire_owned(s, n);
    if (!p) co_return 0;
    order->store(order->load() * 10 + me);
    co_return p->num_permits();
}

TEST(Semaphore, HeadRequestHoldsBackLaterSmallerOnes) {
    TestRuntime t;
    auto s = std::make_shared<Semaphore>(0);
    std::atomic<int> order{0};
    auto big = t.spawn(hold_for_a_moment(s, 3, &order, 1));
    wait_until([&] { return s->queued() == 1; });
    auto small = t.spawn(hold_for_a_moment(s, 1, &order, 2));
    wait_until([&] { return s->queued() == 2; });
    s->add_permits(2);  // enough for the small one, not for the head
    EXPECT_EQ(s->available_permits(), 2u);
    EXPECT_EQ(s->queued(), 2u);
    EXPECT_FALSE(s->try_acquire(1).has_value());  // no overtaking from outside either
    s->add_permits(1);
    EXPECT_EQ(std::move(big).wait().value(), 3u);
    EXPECT_EQ(std::move(small).wait().value(), 1u);
    EXPECT_EQ(order.load(), 12);
    EXPECT_EQ(s->available_permits(), 3u);
}

TEST(Semaphore, CancelledHeadLetsTheQueueMoveOn) {
    TestRuntime t;
    auto s = std::make_shared<Semaphore>(1);
    std::atomic<int> order{0};
    auto big = t.spawn(hold_for_a_moment(s, 5, &order, 1));
    wait_until([&] { return s->queued() == 1; });
    auto small = t.spawn(hold_for_a_moment(s, 1, &order, 2));
    wait_until([&] { return s->queued() == 2; });
    big.abort();
    EXPECT_TRUE(JoinHandle<size_t>(big.state()).wait().error().is_cancelled());
    EXPECT_EQ(std::move(small).wait().value(), 1u);
    EXPECT_EQ(s->available_permits(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
    TestRuntime t;
    auto s = std::make_shared<Semaphore>(0);
    std::atomic<int> order{0};
    auto h = t.spawn(hold_for_a_moment(s, 1, &order, 1));
    wait_until([&] { return s->queued() == 1; });
    s->close();
    EXPECT_EQ(std::move(h).wait().value(), 0u);
    EXPECT_TRUE(s->is_closed());
    EXPECT_EQ(s->try_acquire(1).error(), TryAcquireError::Closed);
}

TEST(Semaphore, PermitsSplitMergeForgetAndGoBack) {
    auto s = std::make_shared<Semaphore>(5);
    {
        auto p = Semaphore::try_acquire_owned(s, 4);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(s->available_permits(), 1u);
        auto part = p->split(3);
        ASSERT_TRUE(part.has_value());
        EXPECT_FALSE(p->split(2).has_value());
        EXPECT_EQ(p->num_permits(), 1u);
        OwnedSemaphorePermit moved = std::move(*part);
        EXPECT_EQ(moved.num_permits(), 3u);
        moved.merge(std::move(*p));
        EXPECT_EQ(moved.num_permits(), 4u);
        auto one = moved.split(1);
        one->forget();
    }
    EXPECT_EQ(s->available_permits(), 4u);  // the forgotten one stays out
    EXPECT_EQ(s->try_acquire(5).error(), TryAcquireError::NoPermits);
}

// -------------------------------------------------------------- Mutex, RwLock, Notify

Task<void> bump_locked(Mutex<int>* m, int times) {
    for (int i = 0; i < times; ++i) {
        auto g = co_await m->lock();
        int v = *g;
        co_await yield_now();  // held across a suspension
        *g = v + 1;
    }
}

Task<int> many_bumpers(Mutex<int>* m) {
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 8; ++i) hs.push_back(spawn(bump_locked(m, 50)));
    for (auto& h : hs) co_await std::move(h);
    auto g = co_await m->lock();
    co_return *g;
}

TEST(Mutex, SerialisesAcrossSuspensions) {
    TestRuntime t;
    Mutex<int> m(0);
    EXPECT_EQ(*t.run(many_bumpers(&m)), 400);
}

Task<std::string> rw_sequence(RwLock<std::string>* l, std::shared_ptr<Notify> go) {
    auto r = co_await l->read();
    go->notify_one();  // let the writer queue up behind us
    co_await yield_now();
    std::string seen = *r;
    co_return seen;
}

Task<void> writer(RwLock<std::string>* l, std::shared_ptr<Notify> go) {
    co_await go->notified();
    auto w = co_await l->write();
    *w += "w";
}

Task<std::string> rw_case(RwLock<std::string>* l) {
    auto go = std::make_shared<Notify>();
    auto wh = spawn(writer(l, go));
    auto rh = spawn(rw_sequence(l, go));
    auto seen = *co_await std::move(rh);
    co_await std::move(wh);
    auto r = co_await l->read();
    co_return seen + "|" + *r;
}

TEST(RwLock, WriterWaitsForReadersAndThenWrites) {
    TestRuntime t;
    RwLock<std::string> l("x");
    EXPECT_EQ(*t.run(rw_case(&l)), "x|xw");
}

Task<int> notified_twice(std::shared_ptr<Notify> n, std::atomic<int>* got) {
    co_await n->notified();
    got->fetch_add(1);
    co_await n->notified();
    got->fetch_add(1);
    co_return 0;
}

TEST(Notify, StoresOneWakeUp) {
    TestRuntime t;
    auto n = std::make_shared<Notify>();
    n->notify_one();
    n->notify_one();  // still only one stored
    std::atomic<int> got{0};
    auto h = t.spawn(notified_twice(n, &got));
    wait_until([&] { return got.load() == 1; });
    n->notify_waiters();  // may or may not find it waiting yet; then stores nothing
    n->notify_one();
    std::move(h).wait();
    EXPECT_EQ(got.load(), 2);
}

// -------------------------------------------------------------- channels

Task<std::vector<std::string>> bounded_close_semantics() {
    auto [tx, rx] = mpsc::channel<std::string>(2);
    std::vector<std::string> out;
    (void)co_await tx.send("a");
    (void)co_await tx.send("b");
    auto full = tx.try_send("c");
    out.push_back(full ? "sent" : (full.error().kind == mpsc::TrySendError<std::string>::Kind::Full ? "full:" : "closed:") +
                                      full.error().value);
    out.push_back(std::to_string(rx.len()));
    rx.close();
    auto after = co_await tx.send("d");
    out.push_back(after ? "sent" : "refused:" + after.error().value);
    auto tried = tx.try_send("e");
    out.push_back(tried ? "sent"
                        : (tried.error().kind == mpsc::TrySendError<std::string>::Kind::Closed ? "closed:" : "full:") +
                              tried.error().value);
    while (auto v = co_await rx.recv()) out.push_back(*v);
    out.push_back("end");
    co_return out;
}

TEST(Channel, CloseKeepsBufferedItemsAndRefusesNewOnes) {
    TestRuntime t;
    EXPECT_EQ(*t.run(bounded_close_semantics()),
              (std::vector<std::string>{"full:c", "2", "refused:d", "closed:e", "a", "b", "end"}));
}

Task<std::expected<void, mpsc::SendError<int>>> send_into(mpsc::Sender<int> tx, int v) {
    co_return co_await tx.send(v);
}

Task<std::vector<int>> full_channel_waits() {
    auto [tx, rx] = mpsc::channel<int>(1);
    (void)co_await tx.send(1);
    auto blocked = spawn(send_into(tx, 2));  // waits: the buffer is full
    co_await yield_now();
    std::vector<int> out;
    out.push_back(blocked.is_finished() ? -1 : 0);
    out.push_back(*co_await rx.recv());
    out.push_back(*co_await rx.recv());  // the waiting send got through
    auto sent = co_await std::move(blocked);
    out.push_back(sent->has_value() ? 1 : -1);
    co_return out;
}

TEST(Channel, SendWaitsWhileFull) {
    TestRuntime t;
    EXPECT_EQ(*t.run(full_channel_waits()), (std::vector<int>{0, 1, 2, 1}));
}

Task<int> drop_receiver_while_sender_waits() {
    auto [tx, rx] = mpsc::channel<int>(1);
    (void)co_await tx.send(1);
    auto blocked = spawn(send_into(tx, 7));
    co_await yield_now();
    { auto gone = std::move(rx); }
    auto r = *co_await std::move(blocked);
    co_return r ? 0 : r.error().value;
}

TEST(Channel, WaitingSendFailsWithItsItemWhenTheReceiverGoes) {
    TestRuntime t;
    EXPECT_EQ(*t.run(drop_receiver_while_sender_waits()), 7);
}

Task<std::vector<int>> unbounded_from_blocking() {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto job = spawn_blocking([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) (void)tx.send(i);
    });
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);  // ends when the job drops its sender
    co_await std::move(job);
    co_return got;
}

TEST(Channel, UnboundedEndsWhenEverySenderIsGone) {
    TestRuntime t;
    auto got = *t.run(unbounded_from_blocking());
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

Task<void> produce(mpsc::Sender<int> s, int base) {
    for (int i = 0; i < 100; ++i) (void)co_await s.send(base + i);
}

Task<std::vector<int>> many_producers() {
    auto [tx, rx] = mpsc::channel<int>(4);
    std::vector<JoinHandle<void>> hs;
    for (int p = 0; p < 8; ++p)
        hs.push_back(spawn(produce(tx, p * 1000)));
    { auto drop = std::move(tx); }
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    for (auto& h : hs) co_await std::move(h);
    co_return got;
}

TEST(Channel, ManyProducersLoseNothing) {
    TestRuntime t;
    auto got = *t.run(many_producers());
    EXPECT_EQ(got.size(), 800u);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

Task<std::vector<std::string>> oneshot_cases() {
    std::vector<std::string> out;
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        (void)std::move(tx).send("hi");
        auto v = co_await rx;
        out.push_back(v ? *v : "closed");
    }
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        { auto gone = std::move(tx); }
        auto v = co_await rx;
        out.push_back(v ? *v : "closed");
    }
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        { auto gone = std::move(rx); }
        auto r = std::move(tx).send("back");
        out.push_back(r ? "sent" : r.error());
    }
    co_return out;
}

TEST(Oneshot, ValueOrClosedEitherWay) {
    TestRuntime t;
    EXPECT_EQ(*t.run(oneshot_cases()), (std::vector<std::string>{"hi", "closed", "back"}));
}

}  // namespace

namespace {

Task<void> churn(std::shared_ptr<Semaphore> s, std::shared_ptr<Notify> n) {
    for (int i = 0; i < 200; ++i) {
        auto p = co_await s->acquire(1 + i % 2);
        co_await yield_now();
        n->notify_one();
        co_await n->notified();  // usually ready at once: stored wake-ups
    }
}

TEST(Semaphore, AbortsRacingWithGrantsLoseNoPermits) {
    TestRuntime t(4);
    auto s = std::make_shared<Semaphore>(3);
    auto n = std::make_shared<Notify>();
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 64; ++i) hs.push_back(t.spawn(churn(s, n)));
    for (size_t i = 0; i < hs.size(); i += 2) hs[i].abort();
    n->notify_waiters();
    for (auto& h : hs) {
        auto st = h.state();
        // Some were cancelled, the rest ran to the end; both must give back every permit.
        while (!st->is_finished()) {
            n->notify_one();
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(s->available_permits(), 3u);
    EXPECT_EQ(s->queued(), 0u);
}

}  // namespace
