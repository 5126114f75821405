// Task fan-out: the bounded address fan-out, the parallel subtree discard,
// and the remote slot's one shared connection attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "live_count.hpp"
#include "state_tree_fixture.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/state/fan_out.hpp"
#include "varn_revision/state/remote_slot.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
using varn_base::Task;
using varn_testing::TestRuntime;
using varn_testing::wait_until;
namespace kind = varn_error_set::kind;

namespace {

using Found = std::expected<std::optional<std::vector<Address>>, EngineError>;

// Expansion steps that wait at a gate the test opens, counting how many
// have started and how many got through.
struct Probe : LiveCount {
    std::shared_ptr<varn_base::sync::Semaphore> gate = std::make_shared<varn_base::sync::Semaphore>(0);
};

Address addr(uint8_t first, uint32_t n) {
    Address a;
    a.hash.bytes[0] = first;
    a.hash.bytes[1] = uint8_t(n);
    a.hash.bytes[2] = uint8_t(n >> 8);
    return a;
}

// Byte 0 of the hash says what the step does: 0xEE fails at once, 0xFF
// throws, 0xDD finds nothing; anything else passes the gate and yields the
// address and its context-marked twin.
Task<Found> gated_expand(std::shared_ptr<Probe> p, Address a) {
    if (a.hash.bytes[0] == 0xEE) co_return std::unexpected(EngineError::internal("expansion failed"));
    if (a.hash.bytes[0] == 0xFF) throw std::runtime_error("step blew up");
    p->enter();
    LiveCount::Ended ended{p.get()};
    auto permit = co_await p->gate->acquire();
    if (permit) permit->forget();
    p->leave();
    if (a.hash.bytes[0] == 0xDD) co_return std::optional<std::vector<Address>>{};
    Address twin = a;
    twin.context.bytes[0] = 1;
    co_return std::vector<Address>{a, twin};
}

state::AddressExpansion expansion(std::shared_ptr<Probe> p) {
    return [p](Address a, state::RepositoryHandle, bool) { return gated_expand(p, a); };
}

}  // namespace

TEST(StateFanOut, BoundedAndComplete) {
    TestRuntime rt;
    auto p = std::make_shared<Probe>();
    std::vector<Address> in;
    for (uint32_t i = 0; i < 5000; ++i) in.push_back(addr(1, i));
    in.push_back(Address{});        // zero: skipped
    in.push_back(addr(0xDD, 1));    // nothing found
    in.push_back(addr(1, 7));       // twice in, twice out
    auto h = rt.spawn(state::fan_out_tasks(in, nullptr, false, expansion(p)));
    // Nothing gets through the gate yet: the fan-out stops at its bound.
    wait_until([&] { return p->started.load() == state::kFanOutLimit + 1; });
    p->gate->add_permits(in.size());
    auto r = std::move(h).wait();
    ASSERT_TRUE(r && *r);
    EXPECT_LE(p->max_live.load(), state::kFanOutLimit + 1);
    EXPECT_EQ(p->started.load(), 5002u);
    // Every step ran once: none resumed twice past the gate, none lost.
    EXPECT_EQ(p->live.load(), 0u);
    EXPECT_EQ(p->ended.load(), 5002u);
    auto out = **r;
    EXPECT_EQ(out.size(), 2 * 5001u);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(std::count(out.begin(), out.end(), addr(1, 7)), 2);

    // Empty and all-zero inputs spawn nothing.
    auto none = rt.run(state::fan_out_tasks({Address{}, Address{}}, nullptr, false, expansion(p)));
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->empty());
    EXPECT_EQ(p->started.load(), 5002u);
}

TEST(StateFanOut, TheFirstFailureEndsTheCallAndCancelsTheRest) {
    TestRuntime rt;
    // The others wait at a gate that stays shut: the call returns without
    // waiting for them.
    auto p = std::make_shared<Probe>();
    std::vector<Address> in{addr(1, 1), addr(1, 2), addr(0xEE, 0), addr(1, 3)};
    auto failed = rt.run(state::fan_out_tasks(in, nullptr, false, expansion(p)));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().to_string(), "expansion failed");

    std::vector<Address> panics{addr(1, 1), addr(0xFF, 0)};
    auto panicked = rt.run(state::fan_out_tasks(panics, nullptr, false, expansion(p)));
    ASSERT_TRUE(panicked);
    ASSERT_FALSE(*panicked);
    EXPECT_TRUE(panicked->error().to_string().starts_with("Task failure")) << panicked->error().to_string();
    // Whatever a cancellation has not ended yet ends at the closed gate
    // before the runtime goes.
    p->gate->close();
    wait_until([&] { return p->ended.load() == p->started.load(); });
}

namespace {

// root/{a/{f1, b/{f2, c/{}}, l -> x}, g/{f3}, top}
struct Forest {
    MemoryStore store;
    TreeBuilder t;
    uint32_t a, f1, b, f2, c, l, g, f3, top;
    state::StateHandle s;
    state::RepositoryHandle repo;
    Forest() {
        a = t.dir(0, "a");
        f1 = t.file(a, "f1");
        b = t.dir(a, "b");
        f2 = t.file(b, "f2");
        c = t.dir(b, "c");
        l = t.link(a, "l", Hash{}, id16(3));
        g = t.dir(0, "g");
        f3 = t.file(g, "f3");
        top = t.file(0, "top");
        s = load(store, t.store(store));
        repo = state_fixture::repository(store);
    }
    std::map<uint32_t, uint32_t> parents() const {
        return {{a, 0}, {f1, a}, {b, a}, {f2, b}, {c, b}, {l, a}, {g, 0}, {f3, g}, {top, 0}};
    }
};

}  // namespace

TEST(StateFanOut, SubtreeDiscardInTasks) {
    TestRuntime rt;
    Forest x;
    std::mutex mu;
    std::vector<uint32_t> order;
    state::DiscardHook hook = [&](uint32_t id, uint16_t) {
        std::lock_guard lk(mu);
        order.push_back(id);
    };
    auto r = rt.run(state::discard_subtree(x.s, x.repo, hook, 0, true));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (state::DiscardCounts{5, 5}));  // f1 f2 l f3 top; a b c g root
    ASSERT_EQ(order.size(), 10u);
    auto at = [&](uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    // Every node after all of its descendants.
    for (auto [child, parent] : x.parents()) EXPECT_LT(at(child), at(parent)) << child;
    EXPECT_EQ(x.s->node(x.repo->reader, x.f2)->flags, NodeFlags::Discarded);

    // A directory whose chain is broken is left alone with its children.
    Forest y;
    {
        auto blk = *y.s->node_block(y.repo->reader, 0);
        std::unique_lock lk(blk->lock());
        auto n = blk->data().node(y.c);
        n.parent = y.g;  // c is in b's chain but names g
        blk->data().set_node(y.c, n);
    }
    order.clear();
    auto broken = rt.run(state::discard_subtree(y.s, y.repo, hook, y.a, false));
    ASSERT_TRUE(broken);
    ASSERT_FALSE(*broken);
    EXPECT_TRUE(broken->error().is<kind::InvalidNodeHierarchy>());
    EXPECT_EQ(std::count(order.begin(), order.end(), y.b), 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), y.a), 0);
}

// ---- the remote slot ----

namespace {

struct Conn {
    int id;
};
using Slot = varn_revision::repository::RemoteSlot<Conn>;
using varn_revision::repository::TransportError;

struct Connector {
    std::atomic<int> attempts{0};
    std::shared_ptr<varn_base::sync::Semaphore> gate = std::make_shared<varn_base::sync::Semaphore>(0);
};

Task<Slot::Outcome> connect_after_gate(std::shared_ptr<Connector> c, int outcome) {
    c->attempts.fetch_add(1);
    auto permit = co_await c->gate->acquire();
    if (outcome == 1) co_return std::unexpected(TransportError(varn_error_set::error(kind::NotAuthorized{})));
    if (outcome == 2) co_return std::unexpected(TransportError(varn_error_set::error(kind::NoRemote{})));
    co_return std::make_shared<Conn>(Conn{7});
}

Task<Slot::Outcome> ask(std::shared_ptr<Slot> slot) { co_return co_await slot->with_remote_lock(); }

// `ask`, saying when it has started: from there on it runs straight into its
// wait for the attempt.
Task<Slot::Outcome> ask_counted(std::shared_ptr<Slot> slot, std::atomic<int>* started) {
    started->fetch_add(1);
    co_return co_await slot->with_remote_lock();
}

Task<Slot::Status> status_of(std::shared_ptr<Slot> slot) { co_return co_await slot->status(); }

Task<Slot::Outcome> connect_linked(std::shared_ptr<Conn> from) { co_return std::make_shared<Conn>(Conn{from->id + 1}); }

Task<std::shared_ptr<Slot>> derive(std::shared_ptr<Slot> from) {
    co_return co_await Slot::derive(std::move(from), &connect_linked);
}

}  // namespace

TEST(RemoteSlot, OneSharedAttemptWhoseOutcomeStays) {
    TestRuntime rt;
    for (int outcome : {0, 1, 2}) {
        auto c = std::make_shared<Connector>();
        std::shared_ptr<Slot> slot;
        rt.run([](std::shared_ptr<Connector> c, int outcome, std::shared_ptr<Slot>* out) -> Task<void> {
            *out = Slot::connecting(Slot::Attempt::spawn(connect_after_gate(c, outcome)));
            co_return;
        }(c, outcome, &slot));
        auto first = rt.spawn(ask(slot));
        auto second = rt.spawn(ask(slot));
        wait_until([&] { return c->attempts.load() == 1; });
        c->gate->add_permits(10);
        auto r1 = std::move(first).wait();
        auto r2 = std::move(second).wait();
        auto r3 = rt.run(ask(slot));  // after the attempt: no new one
        ASSERT_TRUE(r1 && r2 && r3);
        EXPECT_EQ(c->attempts.load(), 1);
        auto status = rt.run(status_of(slot));
        if (outcome == 0) {
            ASSERT_TRUE(*r1 && *r2 && *r3);
            EXPECT_EQ(**r1, **r2);
            EXPECT_EQ(**r1, **r3);
            EXPECT_EQ(*status, Slot::Status::Connected);
        } else {
            ASSERT_FALSE(*r1 || *r2 || *r3);
            const bool auth = outcome == 1;
            for (auto* r : {&*r1, &*r2, &*r3})
                EXPECT_EQ(r->error().is<kind::NotAuthorized>(), auth) << r->error().to_string();
            EXPECT_EQ(*status, auth ? Slot::Status::Failed : Slot::Status::NoRemote);
        }
    }
}

TEST(RemoteSlot, NoRemoteAndDerivedSlots) {
    TestRuntime rt;
    auto none = Slot::no_remote();
    for (int i = 0; i < 2; ++i) {
        auto r = rt.run(ask(none));
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().is<kind::NoRemote>());
    }
    // A derived context never fails to derive: it holds its parent's failure.
    auto from_none = rt.run(derive(none));
    ASSERT_TRUE(from_none);
    EXPECT_EQ(*rt.run(status_of(*from_none)), Slot::Status::NoRemote);
    auto from_conn = rt.run(derive(Slot::settled(std::make_shared<Conn>(Conn{1}))));
    ASSERT_TRUE(from_conn);
    auto linked = rt.run(ask(*from_conn));
    ASSERT_TRUE(linked && *linked);
    EXPECT_EQ((*linked)->get()->id, 2);
}

namespace {

Task<Slot::Outcome> cached_connection() { co_return std::make_shared<Conn>(Conn{3}); }

Task<std::expected<void, TransportError>> failing_sessions(std::atomic<int>* calls, std::shared_ptr<Conn>,
                                                           std::array<uint8_t, 16>) {
    calls->fetch_add(1);
    co_return std::unexpected(TransportError(varn_error_set::error(kind::Disconnected{})));
}

}  // namespace

TEST(RemoteSlot, ConnectTaskStartsSessionsOnlyForARepository) {
    TestRuntime rt;
    std::atomic<int> calls{0};
    auto sessions = [&calls](std::shared_ptr<Conn> c, std::array<uint8_t, 16> id) {
        return failing_sessions(&calls, std::move(c), id);
    };
    auto none = rt.run(varn_revision::repository::connect_task<Conn>(&cached_connection, sessions, {}));
    ASSERT_TRUE(none && *none);
    EXPECT_EQ(calls.load(), 0);
    std::array<uint8_t, 16> repo{};
    repo[0] = 1;
    auto some = rt.run(varn_revision::repository::connect_task<Conn>(&cached_connection, sessions, repo));
    ASSERT_TRUE(some && *some);  // a failed session start does not fail the connection
    EXPECT_EQ(calls.load(), 1);
}

TEST(RemoteSlot, AWaiterCancelledDuringTheAttemptLeavesItForTheNext) {
    TestRuntime rt;
    auto c = std::make_shared<Connector>();
    std::shared_ptr<Slot> slot;
    rt.run([](std::shared_ptr<Connector> c, std::shared_ptr<Slot>* out) -> Task<void> {
        *out = Slot::connecting(Slot::Attempt::spawn(connect_after_gate(c, 0)));
        co_return;
    }(c, &slot));
    std::atomic<int> started{0};
    auto first = rt.spawn(ask_counted(slot, &started));
    wait_until([&] { return c->attempts.load() == 1 && started.load() == 1; });
    first.abort();
    auto gone = std::move(first).wait();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_cancelled());
    c->gate->add_permits(1);
    auto next = rt.run(ask(slot));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((**next)->id, 7);
    EXPECT_EQ(c->attempts.load(), 1);
}
