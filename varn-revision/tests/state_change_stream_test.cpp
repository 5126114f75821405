// Walks streamed to a consumer through a bounded channel: order, back-pressure,
// a consumer that goes away, and the producer's own failure.
#include <gtest/gtest.h>

#include <atomic>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/change_stream.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;
using state::ChangeSink;
using state::FileAction;
using state::StateChange;
using state::StateCursor;
using util::RepoPath;
using varn_base::Task;
using varn_testing::wait_until;

namespace {

// root/{d/{f0 .. f49}, top}
struct Wide {
    MemoryStore store;
    TreeBuilder t;
    state::StateHandle s;
    state::RepositoryHandle repo;
    Wide() {
        const uint32_t d = t.dir(0, "d");
        for (int i = 0; i < 50; ++i) t.file(d, "f" + std::to_string(i));
        t.file(0, "top");
        s = load(store, t.store(store));
        repo = repository(store);
    }
    state::WalkRequest whole_tree() const {
        auto root = StateCursor::at_node(repo, s, 0);
        return {std::nullopt, root, root, RepoPath::root(), 0, FileAction::Add};
    }
};

Task<std::vector<std::string>> drain(state::ChangeReceiver changes) {
    std::vector<std::string> out;
    for (;;) {
        std::optional<StateChange> c = co_await changes.recv();
        if (!c) break;
        out.push_back(c->path.to_string());
    }
    co_return out;
}

StateChange change_at(int i) {
    StateChange c;
    c.path = RepoPath::from_str(std::to_string(i));
    return c;
}

}  // namespace

TEST(StateChangeStream, DeliversTheWalkInOrder) {
    varn_testing::TestRuntime rt;
    Wide x;
    std::vector<StateChange> listed;
    auto list = ChangeSink::collect(listed);
    ASSERT_TRUE(state::State::walk_entries(x.whole_tree(), list));
    std::vector<std::string> expected;
    for (const auto& c : listed) expected.push_back(c.path.to_string());

    auto stream = state::stream_changes(3, [&](ChangeSink& sink) { return state::State::walk_entries(x.whole_tree(), sink); });
    auto got = rt.run(drain(std::move(stream.changes)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(got->size(), 52u);
    auto result = rt.run(std::move(stream.result));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}

TEST(StateChangeStream, AFullChannelHoldsTheProducer) {
    varn_testing::TestRuntime rt;
    std::atomic<int> attempted{0}, delivered{0};
    auto stream = state::stream_changes(2, [&](ChangeSink& sink) -> std::expected<void, EngineError> {
        for (int i = 0; i < 6; ++i) {
            ++attempted;
            if (auto sent = sink.send(change_at(i)); !sent) return sent;
            ++delivered;
        }
        return {};
    });
    // The third change waits for room.
    wait_until([&] { return attempted == 3; });
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(stream.changes.len(), 2u);

    // Each change taken lets one more in, in order.
    for (int i = 0; i < 6; ++i) {
        std::expected<StateChange, varn_base::sync::mpsc::TryRecvError> c =
            std::unexpected(varn_base::sync::mpsc::TryRecvError::Empty);
        wait_until([&] { return (c = stream.changes.try_recv()).has_value(); });
        EXPECT_EQ(c->path.to_string(), std::to_string(i));
        EXPECT_LE(delivered.load(), std::min(i + 3, 6));
    }
    auto result = rt.run(std::move(stream.result));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(stream.changes.try_recv().error(), varn_base::sync::mpsc::TryRecvError::Disconnected);
}

TEST(StateChangeStream, AConsumerThatGoesAwayEndsTheWalk) {
    varn_testing::TestRuntime rt;
    Wide x;
    // Dropped while the producer waits for room, and before anything is sent.
    for (bool waiting : {true, false}) {
        std::atomic<int> attempted{0};
        auto stream = state::stream_changes(1, [&](ChangeSink& sink) {
            auto counting = ChangeSink::consumer([&](StateChange&& c) {
                ++attempted;
                return sink.send(std::move(c));
            });
            return state::State::walk_entries(x.whole_tree(), counting);
        });
        {
            state::ChangeReceiver gone = std::move(stream.changes);
            if (waiting) wait_until([&] { return attempted == 2; });
        }
        auto result = rt.run(std::move(stream.result));
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().to_string(), "Diff receiver dropped");
        // The walk stopped at the change in hand.
        EXPECT_LE(attempted.load(), 2) << waiting;
    }
}

TEST(StateChangeStream, TheProducersFailureFollowsItsChanges) {
    varn_testing::TestRuntime rt;
    auto stream = state::stream_changes(8, [](ChangeSink& sink) -> std::expected<void, EngineError> {
        for (int i = 0; i < 2; ++i)
            if (auto sent = sink.send(change_at(i)); !sent) return sent;
        return varn_error_set::fail(kind::NodeNotFound{});
    });
    auto got = rt.run(drain(std::move(stream.changes)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::string>{"0", "1"}));
    auto result = rt.run(std::move(stream.result));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().is<kind::NodeNotFound>());
}
