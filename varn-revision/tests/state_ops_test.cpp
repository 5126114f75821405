// Node unlinking and chain rendering, the named iteration, block fetches,
// move pairing and the staged rebase, over stored states built node by node.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/rebase.hpp"
#include "varn_revision/state/walk.hpp"

using namespace state_fixture;
using state::FileAction;
using state::State;
using state::StateChange;
using state::StateCursor;
using util::RepoPath;

namespace {

struct Built {
    MemoryStore store;
    state::StateHandle s;
    state::RepositoryHandle repo;
    explicit Built(const TreeBuilder& t) {
        s = load(store, t.store(store));
        repo = repository(store);
    }
    node::Node rec(uint32_t id) { return *s->node(repo->reader, id); }
    std::shared_ptr<state::NodeBlockHandle> block0() { return *s->node_block(repo->reader, 0); }
};

}  // namespace

TEST(StateUnlink, UnlinksFromTheChainAndFreesTheSlot) {
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    const uint32_t a = t.file(d, "a"), b = t.file(d, "b"), c = t.file(d, "c");
    const uint32_t only_dir = t.dir(0, "e");
    const uint32_t only = t.file(only_dir, "x");
    Built x(t);

    // The first child: the parent's link moves on.
    ASSERT_TRUE(State::discard_node(x.s, x.repo, a));
    EXPECT_EQ(x.rec(d).child, b);
    EXPECT_EQ(x.rec(a).flags, NodeFlags::Discarded);
    // A middle child: its predecessor skips it.
    ASSERT_TRUE(State::discard_node(x.s, x.repo, b));
    EXPECT_EQ(x.rec(d).child, c);
    // The only child: the parent's chain ends with what the node's sibling held.
    ASSERT_TRUE(State::discard_node(x.s, x.repo, only));
    EXPECT_EQ(x.rec(only_dir).child, node::INVALID);
    EXPECT_TRUE(x.s->is_modified());
    EXPECT_EQ(x.s->modified_node_blocks(), std::vector<uint64_t>{0});
    EXPECT_EQ(State::render_child_chain(x.s, x.repo, d), std::to_string(c));
    EXPECT_EQ(x.block0()->data().free_count(), 3u);
}

TEST(StateUnlink, TheLastLiveNodeOfBlockZeroLeavesTheRootSlotUsed) {
    TreeBuilder t;
    const uint32_t f = t.file(0, "f");
    Built x(t);
    ASSERT_TRUE(State::discard_node(x.s, x.repo, f));
    const auto& d = x.block0()->data();
    EXPECT_EQ(d.used(), 1u);
    EXPECT_EQ(d.free_count(), 0u);
    EXPECT_EQ(d.free_head(), 0u);
}

TEST(StateUnlink, ABrokenChainIsRefusedAndShownAsStored) {
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    t.file(d, "a");
    t.file(d, "b");
    const uint32_t stray = t.file(0, "stray");
    const uint32_t loop_dir = t.dir(0, "loop");
    const uint32_t l1 = t.file(loop_dir, "l1"), l2 = t.file(loop_dir, "l2");
    const uint32_t outsider = t.file(0, "outsider");
    Built x(t);
    auto edit = [&](uint32_t id, auto change) {
        auto blk = x.block0();
        std::unique_lock lk(blk->lock());
        auto n = blk->data().node(id);
        change(n);
        blk->data().set_node(id, n);
    };
    // Both name a parent whose chain does not hold them.
    edit(stray, [&](node::Node& n) { n.parent = d; });
    edit(outsider, [&](node::Node& n) { n.parent = loop_dir; });

    auto broken = State::discard_node(x.s, x.repo, stray);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(),
              fmt::format("Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags=0x1) not in "
                          "parent.child chain (observed: {} -> {})",
                          stray, d, loop_dir, d + 1, d + 2));
    EXPECT_FALSE(x.s->is_modified());
    EXPECT_EQ(x.rec(stray).flags, 0x1);

    // A chain that runs in a circle without the node ends in the same error
    // instead of spinning: loop's chain is closed into l2 -> l1.
    edit(l2, [&](node::Node& n) { n.sibling = l1; });
    auto looped = State::discard_node(x.s, x.repo, outsider);
    ASSERT_FALSE(looped);
    EXPECT_TRUE(looped.error().to_string().starts_with("Discard hierarchy broken: node " + std::to_string(outsider)));
    EXPECT_NE(looped.error().to_string().find("\u2026(truncated)"), std::string::npos);
}

TEST(StateUnlink, ChainRendering) {
    TreeBuilder t;
    const uint32_t empty = t.dir(0, "empty");
    const uint32_t big = t.dir(0, "big");
    std::vector<uint32_t> kids;
    for (int i = 0; i < 70; ++i) kids.push_back(t.file(big, "f" + std::to_string(i)));
    Built x(t);
    EXPECT_EQ(State::render_child_chain(x.s, x.repo, empty), "<empty>");
    EXPECT_EQ(State::render_child_chain(x.s, x.repo, node::make_id(9, 1)), "<parent block unreadable>");
    std::string expected;
    for (size_t i = 0; i < 64; ++i) expected += (i ? " -> " : "") + std::to_string(kids[i]);
    expected += " -> \u2026(truncated)";
    EXPECT_EQ(State::render_child_chain(x.s, x.repo, big), expected);
}

TEST(StateLookup, NamedEntriesAndFetchedBlocks) {
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    t.file(d, "One");
    t.file(d, "two");
    Built x(t);
    auto it = State::named_entries(x.s, x.repo, d);
    ASSERT_TRUE(it);
    std::vector<std::string> names;
    for (;;) {
        auto next = it->next();
        ASSERT_TRUE(next);
        if (!*next) break;
        names.push_back((*next)->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"One", "two"}));

    // A fetched block is the state's own copy: a change not yet stored is
    // what a diff must see.
    ASSERT_TRUE(State::discard_node(x.s, x.repo, d + 1));
    auto fetched = State::fetch_node_block(x.s, x.repo, 0);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched, x.block0());
    EXPECT_EQ(fetched->get_node(d + 1).flags, NodeFlags::Discarded);
    EXPECT_EQ(State::fetch_node_block(x.s, x.repo, 1), nullptr);  // the tree's block count
}

TEST(StateLookup, UpdateNodeClimbsOnceAndOnlyWhenSomethingChanges) {
    TreeBuilder t;
    const uint32_t top = t.dir(0, "top");
    const uint32_t mid = t.dir(top, "mid");
    const uint32_t leaf = t.file(mid, "leaf");
    const uint32_t added = t.file(mid, "added", NodeFlags::DirtyAdd);
    {
        Built x(t);
        ASSERT_TRUE(State::update_node(x.s, x.repo, leaf, NodeFlags::DirtyAdd, true));
        EXPECT_EQ(x.rec(leaf).flags, NodeFlags::File | NodeFlags::DirtyAdd);
        EXPECT_EQ(x.rec(mid).flags, NodeFlags::Dirty);
        EXPECT_EQ(x.rec(top).flags, NodeFlags::Dirty);
        EXPECT_EQ(x.rec(0).flags, 0);
        EXPECT_EQ(x.s->modified_node_blocks(), std::vector<uint64_t>{0});
    }
    {
        // Already holding every requested bit: nothing is written or marked.
        Built x(t);
        ASSERT_TRUE(State::update_node(x.s, x.repo, added, NodeFlags::DirtyAdd, false));
        EXPECT_EQ(x.rec(mid).flags, 0);
        EXPECT_FALSE(x.s->is_modified());
        EXPECT_TRUE(x.s->modified_node_blocks().empty());
    }
    {
        // The root itself: its flags stay, its block is registered.
        Built x(t);
        ASSERT_TRUE(State::update_node(x.s, x.repo, 0, NodeFlags::DirtyAdd, true));
        EXPECT_EQ(x.rec(0).flags, 0);
        EXPECT_TRUE(x.s->is_modified());
        EXPECT_EQ(x.s->modified_node_blocks(), std::vector<uint64_t>{0});
    }
}

TEST(StateCompare, MovesPairInListOrder) {
    auto side = [](uint8_t context_byte, uint32_t node) {
        StateCursor c;
        c.node = node;
        c.address.context.bytes.fill(context_byte);
        return c;
    };
    auto del = [&](const char* p, uint8_t k, uint32_t n) {
        return StateChange{FileAction::Delete, {}, side(k, n), {}, RepoPath::from_str(p), std::nullopt};
    };
    auto add = [&](const char* p, uint8_t k, uint32_t n) {
        return StateChange{FileAction::Add, {}, {}, side(k, n), RepoPath::from_str(p), std::nullopt};
    };
    struct Case {
        std::vector<StateChange> in;
        std::vector<std::string> out;  // action:path[<-from]
    };
    auto show = [](const std::vector<StateChange>& cs) {
        std::vector<std::string> r;
        for (const auto& c : cs)
            r.push_back(std::to_string(int(c.action)) + ":" + c.path.to_string() +
                        (c.from_path ? "<-" + c.from_path->to_string() + "#" + std::to_string(c.from.node) : ""));
        return r;
    };
    std::vector<Case> cases;
    // Two moves of one content context both pair, each with the earliest waiting partner.
    cases.push_back({{del("d1", 1, 1), add("a1", 1, 2), del("d2", 1, 3), add("a2", 1, 4)},
                     {"3:a1<-d1#1", "3:a2<-d2#3"}});
    // The add first: the move stays at the add's place.
    cases.push_back({{add("q", 2, 2), del("p", 2, 1)}, {"3:q<-p#1"}});
    // One deletion, two adds: the first add moves, the second stays.
    cases.push_back({{del("p", 3, 1), add("q1", 3, 2), add("q2", 3, 3)}, {"3:q1<-p#1", "1:q2"}});
    // Zero contexts never pair; the root's keep entry goes.
    StateChange root_keep{FileAction::Keep, {}, {}, {}, RepoPath::root(), std::nullopt};
    cases.push_back({{del("p", 0, 1), add("q", 0, 2), root_keep}, {"2:p", "1:q"}});
    for (auto& c : cases) {
        std::vector<StateChange> out;
        State::collect_changes(out, std::move(c.in));
        EXPECT_EQ(show(out), c.out);
    }
}

namespace {

// Records what the rebase asks of the anchors and the dirty marking.
struct RebaseFake {
    std::expected<std::optional<Hash>, EngineError> anchor = std::optional<Hash>{};
    bool marking_fails = false;
    int clears = 0;
    std::vector<std::string> log;
    std::vector<std::string> marked;

    state::RebaseServices services() {
        state::RebaseServices s;
        s.load_staged_anchor = [this]() -> std::expected<std::optional<Hash>, EngineError> {
            if (!anchor) return std::unexpected(EngineError::internal("load"));
            return *anchor;
        };
        s.clear_staged_anchor = [this]() -> std::expected<void, EngineError> {
            ++clears;
            log.push_back("clear");
            return std::unexpected(EngineError::internal("clearing is not fatal"));
        };
        s.mark_paths_dirty = [this](std::vector<RepoPath> paths) -> std::expected<void, EngineError> {
            log.push_back("mark");
            for (const auto& p : paths) marked.push_back(p.to_string());
            if (marking_fails) return varn_error_set::fail(varn_error_set::kind::NodeNotFound{});
            return {};
        };
        return s;
    }
};

}  // namespace

TEST(StateRebase, CarriesDirtyPathsOntoTheNewBase) {
    TreeBuilder dirty_tree;
    const uint32_t dd = dirty_tree.dir(0, "d", NodeFlags::Dirty);
    dirty_tree.file(dd, "f", NodeFlags::DirtyModify);
    TreeBuilder clean_tree;
    clean_tree.file(0, "f");
    // Dirty only as the parent of a change that is no longer marked.
    TreeBuilder unlisted_tree;
    const uint32_t ud = unlisted_tree.dir(0, "d", NodeFlags::Dirty);
    unlisted_tree.file(ud, "f", NodeFlags::Dirty);
    MemoryStore store;
    const Hash dirty = dirty_tree.store(store);
    const Hash clean = clean_tree.store(store);
    const Hash unlisted = unlisted_tree.store(store);
    // A dirty node whose name cannot be read: the collection fails.
    auto [broken_block, broken_names] = dirty_tree.image();
    auto bad = broken_block->node(2);
    bad.name_length = 500;
    broken_block->set_node(2, bad);
    const Hash broken = store_block_state(store, *broken_block, broken_names);
    const Hash new_current = Hash::of(std::string_view("new base"));
    auto repo = repository(store);

    struct Case {
        const char* name;
        std::expected<std::optional<Hash>, EngineError> anchor;
        std::vector<std::string> dirty_paths;
        bool marking_fails;
        bool ok;
        std::vector<std::string> log;
    };
    std::vector<Case> cases;
    cases.push_back({"no anchor", std::optional<Hash>{}, {}, false, true, {}});
    cases.push_back({"anchor unreadable", std::unexpected(EngineError::internal("x")), {}, false, true, {}});
    cases.push_back({"zero anchor", std::optional<Hash>{Hash{}}, {}, false, true, {}});
    cases.push_back({"anchor is the new base", std::optional<Hash>{new_current}, {}, false, true, {}});
    cases.push_back({"nothing dirty", std::optional<Hash>{clean}, {}, false, true, {"clear"}});
    cases.push_back({"dirty paths carried", std::optional<Hash>{dirty}, {"d/f"}, false, true, {"clear", "mark"}});
    cases.push_back({"dirty but nothing listed", std::optional<Hash>{unlisted}, {}, false, true, {"clear"}});
    // The paths are collected before the anchor is cleared: a failed
    // collection leaves the anchor in place.
    cases.push_back({"collection fails", std::optional<Hash>{broken}, {}, false, false, {}});
    cases.push_back({"marking fails", std::optional<Hash>{dirty}, {"d/f"}, true, false, {"clear", "mark"}});
    for (auto& c : cases) {
        RebaseFake fake;
        fake.anchor = std::move(c.anchor);
        fake.marking_fails = c.marking_fails;
        auto services = fake.services();
        auto r = state::staged_rebase(repo, new_current, services);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(fake.log, c.log) << c.name;
        EXPECT_EQ(fake.marked, c.dirty_paths) << c.name;
        if (c.marking_fails)
            EXPECT_TRUE(r.error().to_string().starts_with("Failed to apply dirty paths during staged rebase"))
                << r.error().to_string();
    }

    // A staged state that cannot be read fails and leaves the anchor alone.
    RebaseFake fake;
    fake.anchor = std::optional<Hash>{Hash::of(std::string_view("missing"))};
    auto services = fake.services();
    EXPECT_FALSE(state::staged_rebase(repo, new_current, services));
    EXPECT_EQ(fake.clears, 0);
}
