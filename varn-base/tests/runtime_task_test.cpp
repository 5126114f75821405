#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>

#include "varn_testing/runtime.hpp"
#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task_local.hpp"
#include "varn_base/time.hpp"

using namespace varn_base;
using namespace varn_base::runtime;
using namespace std::chrono_literals;
using varn_testing::TestRuntime;

namespace {

struct Ctx {
    int id;
};
task_local::Value ctx_of(int id) { return task_local::Value::of(std::make_shared<Ctx>(Ctx{id})); }

int ctx_id() {
    auto v = task_local::get();
    if (!v) return -1;
    auto c = v->get<Ctx>();
    return c ? c->id : -2;
}

Task<int> read_ctx() { co_return ctx_id(); }

Task<int> value(int v) { co_return v; }

Task<int> add_after_yield(int a, int b) {
    co_await yield_now();
    co_return a + b;
}

// -------------------------------------------------------------- basics

Task<int> sum_of_spawned(int n) {
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < n; ++i) hs.push_back(spawn(add_after_yield(i, 1)));
    int sum = 0;
    for (auto& h : hs) sum += *co_await std::move(h);
    co_return sum;
}

TEST(Task, SpawnAndJoin) {
    TestRuntime t;
    auto r = t.run(sum_of_spawned(100));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 5050);
}

Task<int> deep(int depth) {
    if (depth == 0) co_return 1;
    int a = co_await deep(depth - 1);
    co_return a + 1;
}

Task<long> many_sync_children(int n) {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await value(i);
    co_return sum;
}

TEST(Task, AwaitedChildrenFinishingAtOnceDoNotGrowTheStack) {
    TestRuntime t(1);
    EXPECT_EQ(*t.run(deep(200)), 201);
    EXPECT_EQ(*t.run(many_sync_children(200000)), 199999L * 200000 / 2);
}

// Every level spawns `width` children and waits for them: far more tasks wait
// at once than there are worker threads.
Task<int> fan_out(int depth, int width) {
    if (depth == 0) {
        co_await yield_now();
        co_return 1;
    }
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < width; ++i) hs.push_back(spawn(fan_out(depth - 1, width)));
    int n = 0;
    for (auto& h : hs) n += *co_await std::move(h);
    co_return n;
}

TEST(Task, NestedFanOutDeeperThanTheWorkersCompletes) {
    TestRuntime t(2);
    EXPECT_EQ(*t.run(fan_out(5, 4)), 1024);
}

Task<int> panics() {
    co_await yield_now();
    panic("boom");
    co_return 0;
}
Task<int> throws() {
    throw std::runtime_error("bad thing");
    co_return 0;
}

TEST(Task, PanicsAndExceptionsBecomeJoinFailures) {
    TestRuntime t;
    auto p = t.run(panics());
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().is_panic());
    EXPECT_EQ(p.error().to_string(), "panicked");
    EXPECT_EQ(p.error().panic_message(), "boom");
    auto e = t.run(throws());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().panic_message(), "bad thing");
}

struct DropFlag {
    std::atomic<bool>* flag;
    ~DropFlag() { flag->store(true); }
};

Task<int> sleeps_forever(std::atomic<bool>* dropped, std::atomic<bool>* started) {
    DropFlag f{dropped};
    started->store(true);
    co_await time::sleep(24h);
    co_return 1;
}

TEST(Task, AbortCancelsAtTheWaitAndRunsDestructors) {
    TestRuntime t;
    std::atomic<bool> dropped{false}, started{false};
    auto h = t.spawn(sleeps_forever(&dropped, &started));
    t.clock->wait_for_timers(1);
    h.abort();
    auto r = JoinHandle<int>(h.state()).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().to_string(), "cancelled");
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(t.clock->pending_timers(), 0u);
}

Task<int> gated(std::shared_ptr<sync::Semaphore> gate, std::atomic<bool>* dropped) {
    DropFlag f{dropped};
    auto permit = co_await gate->acquire();
    co_return permit ? 1 : 0;
}

TEST(Task, ARunQueuedWhenTheRuntimeEndsEndsTheTask) {
    // A task woken once its runtime has stopped is never run; its queued
    // run is dropped, which ends its frame (it would otherwise hold itself
    // through its wait forever) and reports it cancelled.
    std::atomic<bool> dropped{false};
    auto gate = std::make_shared<sync::Semaphore>(0);
    auto rt = build(RuntimeOptions{.workers = 1, .max_blocking = 1, .clock = std::make_shared<ManualClock>()});
    auto h = spawn_on(*rt, gated(gate, &dropped), std::nullopt);
    while (gate->queued() == 0) std::this_thread::yield();
    rt->shutdown();
    gate->add_permits(1);
    EXPECT_FALSE(dropped.load());
    rt.reset();
    EXPECT_TRUE(dropped.load());
    auto r = std::move(h).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
}

Task<int> waits_on(std::shared_ptr<sync::Notify> n) {
    co_await n->notified();
    co_return 3;
}

TEST(Task, DroppingTheHandleDoesNotCancel) {
    TestRuntime t;
    auto n = std::make_shared<sync::Notify>();
    auto h = t.spawn(waits_on(n));
    auto state = h.state();
    { auto gone = std::move(h); }
    n->notify_one();
    auto r = JoinHandle<int>(state).wait();
    EXPECT_EQ(r.value(), 3);
}

// -------------------------------------------------------------- context

Task<int> spawn_and_read() {
    auto h = spawn(read_ctx());
    co_return *co_await std::move(h);
}

Task<int> blocking_read() {
    auto h = spawn_blocking([] { return ctx_id(); });
    co_return *co_await std::move(h);
}

Task<int> compute_read(ComputePool* pool) {
    auto h = spawn_compute_on(*pool, [] { return ctx_id(); });
    co_return *co_await std::move(h);
}

Task<std::vector<int>> nested_scopes() {
    std::vector<int> seen;
    seen.push_back(ctx_id());
    seen.push_back(co_await task_local::scope(ctx_of(2), spawn_and_read()));
    seen.push_back(ctx_id());
    co_return seen;
}

Task<std::vector<int>> branches_read() {
    std::vector<Task<int>> ts;
    ts.push_back(read_ctx());
    ts.push_back(task_local::scope(ctx_of(9), read_ctx()));
    ts.push_back(add_after_yield(0, 0));
    auto v = co_await join_all(std::move(ts));
    v.push_back(ctx_id());
    co_return v;
}

TEST(TaskLocal, PlainThreadSeesNothing) {
    EXPECT_FALSE(task_local::get().has_value());
    try {
        task_local::get_required();
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "cannot access a task-local storage value without setting it first");
    }
}

TEST(TaskLocal, FollowsSpawnsBlockingJobsComputeJobsAndScopes) {
    TestRuntime t;
    ComputePool pool(1);
    EXPECT_EQ(*t.run(spawn_and_read()), -1);
    EXPECT_EQ(*t.run(task_local::scope(ctx_of(1), spawn_and_read())), 1);
    EXPECT_EQ(*t.run(task_local::VARN_CONTEXT.scope(ctx_of(1), blocking_read())), 1);
    EXPECT_EQ(*t.run(blocking_read()), -1);
    EXPECT_EQ(*t.run(task_local::scope(ctx_of(1), compute_read(&pool))), 1);
    EXPECT_EQ(*t.run(task_local::scope(ctx_of(1), nested_scopes())), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(*t.run(task_local::scope(ctx_of(4), branches_read())), (std::vector<int>{4, 9, 0, 4}));
}

Task<bool> same_object_in_child(task_local::Value v) {
    auto h = spawn(read_ctx());
    co_await std::move(h);
    auto mine = task_local::get();
    co_return mine && same_object(*mine, v);
}

TEST(TaskLocal, SpawnedTaskSharesTheSameObjectAndWrongTypeIsSeen) {
    TestRuntime t;
    auto v = ctx_of(5);
    EXPECT_TRUE(*t.run(task_local::scope(v, same_object_in_child(v))));
    auto other = task_local::Value::of(std::make_shared<std::string>("x"));
    EXPECT_EQ(*t.run(task_local::scope(other, read_ctx())), -2);
}

TEST(TaskLocal, WorkRunBetweenTasksSeesNothing) {
    TestRuntime t;
    EXPECT_EQ(*t.run(task_local::scope(ctx_of(1), read_ctx())), 1);
    std::promise<bool> seen;
    t.rt->post([](void* p) { static_cast<std::promise<bool>*>(p)->set_value(task_local::get().has_value()); },
               &seen);
    EXPECT_FALSE(seen.get_future().get());
}

// -------------------------------------------------------------- handle()

Task<bool> handle_is(Runtime* rt) { co_return handle().get() == rt; }

Task<std::string> worker_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    co_return std::string(name);
}

Task<bool> blocking_handle_is(Runtime* rt) {
    auto h = spawn_blocking([rt] { return handle().get() == rt; });
    co_return *co_await std::move(h);
}

TEST(Handle, OnOurThreadsGivesThatRuntime) {
    TestRuntime t;
    EXPECT_TRUE(*t.run(handle_is(t.rt.handle().get())));
    EXPECT_TRUE(*t.run(blocking_handle_is(t.rt.handle().get())));
    EXPECT_NE(handle().get(), t.rt.handle().get());
    EXPECT_EQ(t.run(worker_name())->rfind("varn-rt-", 0), 0u);
}

// -------------------------------------------------------------- JoinSet

Task<int> finish_after(std::shared_ptr<sync::Notify> n, int v) {
    co_await n->notified();
    co_return v;
}

Task<std::vector<std::string>> join_set_order(std::shared_ptr<sync::Notify> a, std::shared_ptr<sync::Notify> b) {
    JoinSet<int> set;
    set.spawn(finish_after(a, 1));
    set.spawn(finish_after(b, 2));
    set.spawn(panics());
    std::vector<std::string> out;
    out.push_back(std::to_string(set.len()));
    b->notify_one();
    for (int i = 0; i < 2; ++i) {
        auto r = co_await set.join_next();
        out.push_back(*r ? std::to_string(**r) : (*r).error().to_string());
    }
    a->notify_one();
    auto r = co_await set.join_next();
    out.push_back(*r ? std::to_string(**r) : (*r).error().to_string());
    auto last = co_await set.join_next();
    out.push_back(last.has_value() ? "more" : "empty");
    out.push_back(set.try_join_next().has_value() ? "more" : "empty");
    co_return out;
}

TEST(JoinSet, JoinsInCompletionOrderAndReportsPanics) {
    TestRuntime t;
    auto a = std::make_shared<sync::Notify>();
    auto b = std::make_shared<sync::Notify>();
    auto r = t.run(join_set_order(a, b));
    ASSERT_TRUE(r.has_value());
    // b's task and the panicking one finish in either order, a's last.
    ASSERT_EQ(r->size(), 6u);
    EXPECT_EQ((*r)[0], "3");
    std::multiset<std::string> first_two{(*r)[1], (*r)[2]};
    EXPECT_EQ(first_two, (std::multiset<std::string>{"2", "panicked"}));
    EXPECT_EQ((*r)[3], "1");
    EXPECT_EQ((*r)[4], "empty");
    EXPECT_EQ((*r)[5], "empty");
}

Task<int> drop_set_with_sleeper(std::atomic<bool>* dropped, std::atomic<bool>* started) {
    {
        JoinSet<int> set;
        set.spawn(sleeps_forever(dropped, started));
        // Let the sleeper reach its wait, so that dropping the set must
        // cancel a task that is really asleep.
        while (!started->load()) co_await yield_now();
    }
    co_return 0;
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
    TestRuntime t;
    std::atomic<bool> dropped{false}, started{false};
    ASSERT_TRUE(t.run(drop_set_with_sleeper(&dropped, &started)).has_value());
    // The cancelled sleeper runs its destructors and gives up its timer.
    varn_testing::wait_until([&] { return dropped.load(); });
    varn_testing::wait_until([&] { return t.clock->pending_timers() == 0; });
}

Task<std::vector<int>> try_join_next_counts() {
    JoinSet<int> set;
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) set.spawn(value(i));
    out.push_back(static_cast<int>(set.len()));
    int got = 0;
    while (got < 3) {
        if (auto r = set.try_join_next()) {
            ++got;
        } else {
            co_await yield_now();
        }
    }
    out.push_back(static_cast<int>(set.len()));
    co_return out;
}

TEST(JoinSet, TryJoinNextDoesNotWait) {
    TestRuntime t;
    EXPECT_EQ(*t.run(try_join_next_counts()), (std::vector<int>{3, 0}));
}

// -------------------------------------------------------------- try_join / join_all

using R = std::expected<int, std::string>;

Task<R> ok_after_yield(int v) {
    co_await yield_now();
    co_return v;
}
Task<R> fail_after_yield(std::string e) {
    co_await yield_now();
    co_return std::unexpected(std::move(e));
}
Task<R> sleep_then(std::atomic<bool>* dropped) {
    DropFlag f{dropped};
    co_await time::sleep(24h);
    co_return 0;
}

Task<std::expected<std::pair<int, int>, std::string>> pair_ok() {
    co_return co_await try_join(ok_after_yield(1), ok_after_yield(2));
}
Task<std::expected<std::pair<int, int>, std::string>> pair_fail(std::atomic<bool>* dropped) {
    co_return co_await try_join(sleep_then(dropped), fail_after_yield("no"));
}

TEST(TryJoin, BothValuesOrTheFirstFailureWhichCancelsTheOther) {
    TestRuntime t;
    auto ok = t.run(pair_ok());
    EXPECT_EQ(ok->value(), (std::pair<int, int>{1, 2}));
    std::atomic<bool> dropped{false};
    auto bad = t.run(pair_fail(&dropped));
    ASSERT_TRUE(bad.has_value());
    ASSERT_FALSE(bad->has_value());
    EXPECT_EQ(bad->error(), "no");
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(t.clock->pending_timers(), 0u);
}

Task<int> panics_with(std::string m) {
    co_await yield_now();
    panic(m);
    co_return 0;
}

Task<std::vector<int>> all_with_panics() {
    std::vector<Task<int>> ts;
    ts.push_back(value(1));
    ts.push_back(panics_with("second"));
    ts.push_back(panics_with("third"));
    co_return co_await join_all(std::move(ts));
}

Task<std::expected<std::vector<int>, std::string>> try_all(std::atomic<bool>* dropped) {
    std::vector<Task<R>> ts;
    ts.push_back(ok_after_yield(1));
    ts.push_back(sleep_then(dropped));
    ts.push_back(fail_after_yield("third"));
    co_return co_await try_join_all(std::move(ts));
}

TEST(JoinAll, ReportsTheFirstFailureInArgumentOrder) {
    TestRuntime t;
    auto r = t.run(all_with_panics());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().panic_message(), "second");
    std::atomic<bool> dropped{false};
    auto tr = t.run(try_all(&dropped));
    ASSERT_TRUE(tr.has_value());
    EXPECT_EQ(tr->error(), "third");
    EXPECT_TRUE(dropped.load());
}

Task<int> wait_branches(std::atomic<bool>* a, std::atomic<bool>* b) {
    co_await try_join(sleep_then(a), sleep_then(b));
    co_return 1;
}

TEST(TryJoin, CancellingTheTaskCancelsEveryBranch) {
    TestRuntime t;
    std::atomic<bool> a{false}, b{false};
    auto h = t.spawn(wait_branches(&a, &b));
    t.clock->wait_for_timers(2);
    h.abort();
    auto r = JoinHandle<int>(h.state()).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(a.load());
    EXPECT_TRUE(b.load());
}

// -------------------------------------------------------------- blocking, block_on, background

Task<std::string> blocking_panics() {
    auto h = spawn_blocking([]() -> int { panic("in the pool"); });
    auto r = co_await std::move(h);
    co_return r ? "value" : r.error().panic_message();
}

TEST(SpawnBlocking, PanicIsAJoinFailure) {
    TestRuntime t;
    EXPECT_EQ(*t.run(blocking_panics()), "in the pool");
}

TEST(BlockOn, RunsOnTheEngineRuntimeAndRethrowsPanics) {
    EXPECT_EQ(block_on(add_after_yield(2, 3)), 5);
    EXPECT_TRUE(block_on(handle_is(handle().get())));
    try {
        block_on(panics());
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "boom");
    }
}

Task<void> bump(std::atomic<int>* n, int more) {
    co_await yield_now();
    if (more > 0) background::spawn(bump(n, more - 1));
    n->fetch_add(1);
}

TEST(Background, DrainWaitsForTasksSpawnedMeanwhile) {
    std::atomic<int> n{0};
    for (int i = 0; i < 10; ++i) background::spawn(bump(&n, 3));
    background::drain();
    EXPECT_EQ(n.load(), 40);
    EXPECT_EQ(background::len(), 0u);
}

}  // namespace

namespace {

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

Task<int> blocking_job(std::shared_future<void> gate, std::atomic<int>* started, std::atomic<int>* submitted) {
    auto h = spawn_blocking([gate, started] {
        started->fetch_add(1);
        gate.wait();
        return this_thread_name().rfind("varn-rt-", 0) == 0 ? 1 : 0;
    });
    submitted->fetch_add(1);
    co_return *co_await std::move(h);
}

TEST(SpawnBlocking, PoolNeverGrowsPastItsCap) {
    TestRuntime t(2, /*blocking=*/2);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> started{0}, submitted{0};
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < 4; ++i) hs.push_back(t.spawn(blocking_job(gate, &started, &submitted)));
    varn_testing::wait_until([&] { return submitted.load() == 4 && started.load() == 2; });
    // Two jobs hold their threads and two wait: without the cap the pool
    // would have started a thread for each.
    EXPECT_EQ(t.rt->blocking_threads(), 2u);
    EXPECT_EQ(started.load(), 2);
    release.set_value();
    for (auto& h : hs) EXPECT_EQ(std::move(h).wait().value(), 1);
}

}  // namespace

namespace {

TEST(Handle, OutsideAnyRuntimeEveryCallerGetsTheOneEngineRuntime) {
    Runtime* seen[4] = {};
    std::vector<std::thread> ts;
    for (auto& s : seen) ts.emplace_back([&s] { s = handle().get(); });
    for (auto& t : ts) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(handle().get(), seen[0]);
    EXPECT_EQ(handle()->flavor(), Flavor::MultiThread);
}

}  // namespace
