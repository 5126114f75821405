// State walks, node discard and the comparison of two states, over stored
// states built node by node.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/discard.hpp"
#include "varn_revision/state/walk.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;
using state::ChangeSink;
using state::FileAction;
using state::StateChange;
using state::StateCursor;
using util::RepoPath;

namespace {

// root/{a/{f1, sub/{f2}, l -> (nothing)}, top}
struct Sample {
    MemoryStore store;
    TreeBuilder t;
    uint32_t a, f1, sub, f2, l, top;
    state::StateHandle s;
    state::RepositoryHandle repo;
    Sample(uint16_t f2_flags = 0) {
        a = t.dir(0, "a");
        f1 = t.file(a, "f1");
        sub = t.dir(a, "sub");
        f2 = t.file(sub, "f2", f2_flags);
        l = t.link(a, "l", Hash{}, id16(4));
        top = t.file(0, "top");
        s = load(store, t.store(store));
        repo = repository(store);
    }
    StateCursor at(uint32_t id) const { return StateCursor::at_node(repo, s, id); }
    StateCursor none() const { return StateCursor::none(repo, s); }
};

std::vector<std::string> paths(const std::vector<StateChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.path.to_string());
    return out;
}

}  // namespace

TEST(StateWalk, AddedAndDeletedSubtreesInPreOrder) {
    Sample x;
    std::vector<StateChange> got;
    auto sink = ChangeSink::collect(got);
    // Both at the root, Add: every node below, links not entered.
    ASSERT_TRUE(
        state::State::walk_entries({std::nullopt, x.at(0), x.at(0), RepoPath::root(), 0, FileAction::Add}, sink));
    EXPECT_EQ(paths(got), (std::vector<std::string>{"a", "a/f1", "a/sub", "a/sub/f2", "a/l", "top"}));
    for (const auto& c : got) {
        EXPECT_EQ(c.action, FileAction::Add);
        EXPECT_EQ(c.from.node, node::INVALID);
    }
    EXPECT_EQ(got[3].to.node, x.f2);

    // Keep at the root: nothing at all.
    got.clear();
    ASSERT_TRUE(
        state::State::walk_entries({std::nullopt, x.at(0), x.at(0), RepoPath::root(), 0, FileAction::Keep}, sink));
    EXPECT_TRUE(got.empty());

    // A deleted directory: the left side descends, the right stays empty.
    ASSERT_TRUE(state::State::walk_entries(
        {std::nullopt, x.at(x.sub), x.none(), RepoPath::from_str("a/sub"), 0, FileAction::Delete}, sink));
    ASSERT_EQ(paths(got), (std::vector<std::string>{"a/sub", "a/sub/f2"}));
    EXPECT_EQ(got[1].from.node, x.f2);
    EXPECT_EQ(got[1].to.node, node::INVALID);

    // A deleted directory whose left record cannot be read descends on the right.
    got.clear();
    auto unreadable = x.at(x.sub);
    unreadable.node = node::make_id(7, 0);
    ASSERT_TRUE(state::State::walk_entries(
        {std::nullopt, unreadable, x.at(x.sub), RepoPath::from_str("a/sub"), 0, FileAction::Delete}, sink));
    EXPECT_EQ(paths(got), (std::vector<std::string>{"a/sub", "a/sub/f2"}));

    // A directory at the top with Keep and no right node: one entry, Modify.
    got.clear();
    ASSERT_TRUE(state::State::walk_entries(
        {std::nullopt, x.at(x.a), x.none(), RepoPath::from_str("a"), 0, FileAction::Keep}, sink));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, ChangeFlags{ChangeFlags::Modify});
}

TEST(StateWalk, ChangeFlagsFromNodeFlags) {
    struct Case {
        uint16_t node_flags;
        uint16_t change;
    } cases[] = {{0x0090, 0x0080}, {0x0008, 0x0100}, {0x1C10, 0x008E}, {0x4410, 0x00C6},
                 {0x2410, 0x00A6}, {0x0C18, 0x0186}, {0x0400, 0x0000}, {0x0000, 0x0000}};
    for (const auto& c : cases) {
        Sample x(c.node_flags);
        std::vector<StateChange> got;
        auto sink = ChangeSink::collect(got);
        ASSERT_TRUE(state::State::walk_entries(
            {std::nullopt, x.none(), x.at(x.f2), RepoPath::from_str("a/sub/f2"), 0, FileAction::Add}, sink));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags.bits, c.change) << std::hex << c.node_flags;
    }
}

TEST(StateWalk, FilterAndSinkFailures) {
    Sample x;
    auto filtered = std::make_shared<state::StateRepository>(*x.repo);
    auto f = std::make_shared<filter::Filter>();
    f->ignore.add_literal_exclusion(RepoPath::from_str("a/sub"));
    filtered->filter = f;
    std::vector<filter::FilterExcludeEvent> excluded;
    filtered->send_exclude = [&](filter::FilterExcludeEvent&& e) { excluded.push_back(std::move(e)); };
    state::RepositoryHandle repo = filtered;
    std::vector<StateChange> got;
    auto sink = ChangeSink::collect(got);
    StateCursor root{repo, x.s, {}, 0, 0};
    ASSERT_TRUE(state::State::walk_entries({std::nullopt, root, root, RepoPath::root(), 0x1, FileAction::Add}, sink));
    EXPECT_EQ(paths(got), (std::vector<std::string>{"a", "a/f1", "a/l", "top"}));
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].path, "a/sub");

    // A consumer that refuses the third change stops the walk there.
    int sent = 0;
    auto refusing = ChangeSink::consumer([&](StateChange&&) -> std::expected<void, EngineError> {
        if (++sent == 3) return std::unexpected(ChangeSink::receiver_dropped());
        return {};
    });
    auto stopped =
        state::State::walk_entries({std::nullopt, x.at(0), x.at(0), RepoPath::root(), 0, FileAction::Add}, refusing);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "Diff receiver dropped");
    EXPECT_EQ(sent, 3);
}

TEST(StateWalk, CursorsOnNoNodeAndOnTheRoot) {
    Sample x;
    auto none = StateCursor::at_node(x.repo, x.s, node::INVALID);
    EXPECT_EQ(none.node, node::INVALID);
    EXPECT_EQ(none.flags, 0);
    EXPECT_TRUE(none.address.hash.is_zero());
    EXPECT_EQ(none.record().error().to_string(), "Invalid node");
    EXPECT_EQ(x.at(0).record()->child, x.a);
    EXPECT_EQ(x.at(x.l).flags, 0x2);
}

TEST(StateDiffSteps, SubtreesOfOneSideByTheirFlags) {
    Sample x;
    auto other = x.none();
    struct Case {
        uint16_t flags;
        FileAction action;
        size_t entries;
    } cases[] = {{0x0090, FileAction::Delete, 2}, {0x0110, FileAction::Move, 1}, {0x0030, FileAction::Add, 2}};
    for (const auto& c : cases) {
        MemoryStore store;
        TreeBuilder t;
        const uint32_t d = t.dir(0, "d", c.flags);
        t.file(d, "in");
        auto s = load(store, t.store(store));
        auto repo = repository(store);
        std::vector<state::ChildEntry> children{{node_name_hash("d"), d}};
        std::vector<StateChange> got;
        auto sink = ChangeSink::collect(got);
        ASSERT_TRUE(state::diff::report_subtree(StateCursor::none(repo, s), StateCursor::none(repo, s), children, 0,
                                                RepoPath::root(), 0, sink));
        ASSERT_EQ(got.size(), c.entries) << std::hex << c.flags;
        EXPECT_EQ(got[0].action, c.action);
        EXPECT_EQ(got[0].path.to_string(), "d");
        if (c.action == FileAction::Move) {
            EXPECT_EQ(got[0].from_path->to_string(), "d");
        }
    }
}

TEST(StateDiscard, CountsAndPostOrderHookCalls) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    const uint32_t keep = t.file(0, "keep");
    const uint32_t f1 = t.file(d, "f1");
    const uint32_t f2 = t.file(d, "f2");
    const uint32_t e = t.dir(d, "e");
    const uint32_t f3 = t.file(d, "f3");
    const uint32_t l = t.link(0, "l", Hash{}, id16(1));
    const Hash sig = t.store(store);
    auto repo = repository(store);

    struct Case {
        uint32_t node;
        bool recursive;
        state::DiscardCounts counts;
    } cases[] = {{f1, true, {1, 0}}, {l, true, {1, 0}}, {d, false, {0, 1}}, {e, true, {0, 1}}, {d, true, {3, 2}}};
    for (const auto& c : cases) {
        auto s = load(store, sig);
        std::vector<std::pair<uint32_t, uint16_t>> calls;
        auto counts = state::State::discard_node(
            s, repo, [&](uint32_t id, uint16_t flags) { calls.emplace_back(id, flags); }, c.node, c.recursive, false);
        ASSERT_TRUE(counts.has_value()) << c.node;
        EXPECT_EQ(*counts, c.counts) << c.node;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().first, c.node);
        EXPECT_FALSE(s->is_modified());
        EXPECT_TRUE(s->modified_node_blocks().empty());
    }

    // Released bottom-up: the top directory's slot ends up at the head.
    auto s = load(store, sig);
    std::vector<uint32_t> order;
    auto counts = state::State::discard_node(
        s, repo, [&](uint32_t id, uint16_t) { order.push_back(id); }, d, true, true);
    ASSERT_TRUE(counts.has_value());
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.back(), d);
    for (uint32_t child : {f1, f2, e, f3}) EXPECT_NE(std::find(order.begin(), order.end(), child), order.end());
    auto block = *s->node_block(store.reader(), 0);
    EXPECT_EQ(block->data().free_head(), d);
    EXPECT_EQ(block->data().free_count(), 5u);
    EXPECT_EQ(block->get_node(d).flags, node::kDiscardedFlag);
    EXPECT_EQ(block->get_node(keep).flags, 0x1);
    EXPECT_TRUE(s->is_modified());
    EXPECT_EQ(s->modified_node_blocks(), (std::vector<uint64_t>{0}));
}

TEST(StateDiscard, ABrokenChainLeavesTheDirectory) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    t.file(d, "f");
    const uint32_t x = t.file(0, "x");
    auto [b, names] = t.image();
    auto n = b->node(2);
    n.parent = x;  // chained under d, naming another parent
    b->set_node(2, n);
    auto s = load(store, store_block_state(store, *b, names));
    int calls = 0;
    auto failed = state::State::discard_node(
        s, repository(store), [&](uint32_t, uint16_t) { ++calls; }, d, true, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<kind::InvalidNodeHierarchy>());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(s->is_modified());
}

TEST(StateCompare, SortedByPathBytesWithUnresolvedSidesAbsent) {
    varn_testing::TestRuntime rt;
    MemoryStore store;
    TreeBuilder inner;
    const uint32_t in_dir = inner.dir(0, "d");
    inner.file(in_dir, "f");
    const Hash inner_sig = inner.store(store);
    TreeBuilder left;
    const uint32_t p_left = left.dir(0, "p");
    left.file(p_left, "x");
    left.link(0, "lnk", inner_sig, id16(8));
    const Hash left_sig = left.store(store);
    TreeBuilder right;
    right.file(0, "B");
    const uint32_t a = right.dir(0, "a");
    right.file(a, "b");
    const Hash right_sig = right.store(store);
    state::StateSide l{repository(store, id16(1)), load(store, left_sig)};
    state::StateSide r{repository(store, id16(1)), load(store, right_sig)};

    auto compare = [&](std::optional<RepoPath> path) {
        auto joined = rt.run(state::State::compare_states(l, r, std::move(path), 0));
        EXPECT_TRUE(joined.has_value());
        return std::move(*joined);
    };
    auto whole = compare(std::nullopt);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(paths(*whole), (std::vector<std::string>{"B", "a", "a/b", "lnk", "p", "p/x"}));

    // "p" exists on the left only: the right has no start node, and the
    // left's subtree shows as deleted.
    auto at_p = compare(RepoPath::from_str("p"));
    ASSERT_TRUE(at_p.has_value()) << at_p.error().to_string();
    EXPECT_EQ(paths(*at_p), (std::vector<std::string>{"p/x"}));
    EXPECT_EQ((*at_p)[0].from.node, 2u);
    EXPECT_EQ((*at_p)[0].action, FileAction::Delete);
    // The streaming route takes the same start.
    std::vector<StateChange> streamed;
    auto sink = ChangeSink::collect(streamed);
    auto joined = rt.run(state::State::diff_states(l, r, RepoPath::from_str("p"), sink, 0));
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(paths(streamed), (std::vector<std::string>{"p/x"}));

    // A path through a link compares inside the linked state.
    auto linked = compare(RepoPath::from_str("lnk/d"));
    ASSERT_TRUE(linked.has_value()) << linked.error().to_string();
    ASSERT_EQ(paths(*linked), (std::vector<std::string>{"lnk/d/f"}));
    EXPECT_EQ((*linked)[0].from.repository->context, id16(8));
    EXPECT_EQ((*linked)[0].from.state->signature(), inner_sig);
}

TEST(StateCompare, ASideThatCannotBeReadIsNotTakenForAbsent) {
    varn_testing::TestRuntime rt;
    MemoryStore store;
    TreeBuilder left;
    left.dir(0, "p");
    state::StateSide l{repository(store, id16(1)), load(store, left.store(store))};
    // The right state's record was read; everything below it is gone.
    MemoryStore lost;
    TreeBuilder right;
    right.dir(0, "p");
    state::StateSide r{repository(lost, id16(1)), load(lost, right.store(lost))};
    lost.content.clear();

    for (auto path : {std::optional<RepoPath>(RepoPath::from_str("p")), std::optional<RepoPath>()}) {
        auto refused = rt.run(state::State::compare_states(l, r, path, 0));
        ASSERT_TRUE(refused.has_value());
        ASSERT_FALSE(refused->has_value());
        EXPECT_FALSE(refused->error().is<kind::NodeNotFound>()) << refused->error().to_string();
    }
}

TEST(StateCompare, AdditionsAndDeletionsOfOneContentPairIntoMoves) {
    auto side = [](uint8_t context_byte) {
        StateCursor c;
        c.node = 5;
        c.address.context.bytes.fill(context_byte);
        return c;
    };
    std::vector<StateChange> collected;
    collected.push_back({FileAction::Delete, {}, side(1), {}, RepoPath::from_str("old"), std::nullopt});
    collected.push_back({FileAction::Add, {}, {}, side(1), RepoPath::from_str("new"), std::nullopt});
    collected.push_back({FileAction::Delete, {}, side(0), {}, RepoPath::from_str("z-del"), std::nullopt});
    collected.push_back({FileAction::Add, {}, {}, side(0), RepoPath::from_str("z-add"), std::nullopt});
    std::vector<StateChange> out;
    state::State::collect_changes(out, std::move(collected));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].action, FileAction::Move);
    EXPECT_EQ(out[0].path.to_string(), "new");
    EXPECT_EQ(out[0].from_path->to_string(), "old");
    EXPECT_EQ(out[0].from.address.context.bytes[0], 1);
    EXPECT_EQ(out[1].action, FileAction::Delete);
    EXPECT_EQ(out[2].action, FileAction::Add);
}

TEST(StateDiscard, DirectoriesThatContainEachOtherEndInAnError) {
    // Two directories outside the root's tree, each the other's only child:
    // every parent check passes, yet the descent would never end.
    MemoryStore store;
    TreeBuilder t;
    const uint32_t a = t.dir(0, "a");
    const uint32_t b = t.dir(a, "b");
    auto [blk, names] = t.image();
    auto ra = blk->node(a), rb = blk->node(b);
    ra.parent = b;
    rb.child = a;
    blk->set_node(a, ra);
    blk->set_node(b, rb);
    blk->set_node(0, node::Node{});
    auto s = load(store, store_block_state(store, *blk, names));
    auto repo = repository(store);

    auto discarded = state::State::discard_node(s, repo, {}, a, true, false);
    ASSERT_FALSE(discarded.has_value());
    EXPECT_EQ(discarded.error().to_string(), "Node 1 has parent 1 but was reached as a child of 2");
    std::vector<StateChange> got;
    auto sink = ChangeSink::collect(got);
    auto walked =
        state::State::walk_entries({std::nullopt, StateCursor::none(repo, s), StateCursor::at_node(repo, s, a),
                                    RepoPath::from_str("a"), 0, FileAction::Add},
                                   sink);
    ASSERT_FALSE(walked.has_value());
    EXPECT_TRUE(walked.error().is<kind::InvalidNodeHierarchy>());
    EXPECT_EQ(got.size(), 2u);
}
