// Lookups in a state's tree and the crossing of link nodes into linked
// states, over stored states built node by node.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;

TEST(StateTree, NamesAreFoundByHashFirstInChainWins) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t first = t.file(0, "Readme");
    t.file(0, "README");
    const uint32_t dir = t.dir(0, "dir");
    const uint32_t f = t.file(dir, "File");
    const uint32_t empty_name = t.file(dir, "");
    const Hash sig = t.store(store);
    auto s = load(store, sig);
    auto repo = repository(store, id16(7));

    for (std::string_view name : {"Readme", "README", "readme"})
        EXPECT_EQ(*state::State::find_child(s, repo, 0, node_name_hash(name)), first) << name;
    struct Case {
        std::string_view path;
        uint32_t node;
    } cases[] = {{"", 0}, {"DIR/file", f}, {"dir/File/", f}, {"dir", dir}, {"dir//", empty_name}};
    for (const auto& c : cases) {
        auto ref = state::State::resolve_path(s, repo, c.path);
        ASSERT_TRUE(ref.has_value()) << c.path << ": " << ref.error().to_string();
        EXPECT_EQ(*ref, (state::NodeRef{c.node, id16(7), sig})) << c.path;
    }
    for (std::string_view missing : {"/dir", "dir/../dir", "dir/File/x", "nothing"})
        EXPECT_TRUE(state::State::resolve_path(s, repo, missing).error().is<kind::NodeNotFound>()) << missing;
    // A file and a directory without children have nothing to find.
    EXPECT_TRUE(state::State::find_child(s, repo, f, node_name_hash("x")).error().is<kind::NodeNotFound>());
    EXPECT_EQ(*state::State::child_ids(s, repo, dir), (std::vector<uint32_t>{f, empty_name}));
    EXPECT_TRUE(state::State::child_ids(s, repo, f)->empty());
    EXPECT_EQ(*state::State::node_path(s, repo, f), "dir/File");
    EXPECT_EQ(*state::State::node_path(s, repo, 0), "");
}

TEST(StateTree, BrokenChainsFailWithTheHierarchyError) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t a = t.dir(0, "a");  // 1
    t.dir(0, "b");                     // 2
    t.dir(0, "c");                     // 3
    t.dir(a, "x");                     // 4, child of 1
    auto [b, names] = t.image();
    // Node 4 claims parent 3 while chained under 1.
    auto n4 = b->node(4);
    n4.parent = 3;
    b->set_node(4, n4);
    // The root's chain 1 -> 2 -> 3 -> 2 loops with every parent right.
    auto n3 = b->node(3);
    n3.sibling = 2;
    b->set_node(3, n3);
    auto s = load(store, store_block_state(store, *b, names));
    auto repo = repository(store);

    auto wrong = state::State::child_ids(s, repo, a);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Node 4 has parent 3 but was reached as a child of 1");
    auto loop = state::State::child_ids(s, repo, 0);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().to_string(), "Node 2 has parent 2 but was reached as a child of 0");
    // Repeated lookups (the later ones through the child index) find what
    // comes before the break and fail the same past it.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(*state::State::find_child(s, repo, 0, node_name_hash("a")), a) << i;
        auto none = state::State::find_child(s, repo, 0, node_name_hash("none"));
        ASSERT_FALSE(none.has_value()) << i;
        EXPECT_EQ(none.error().to_string(), "Node 2 has parent 2 but was reached as a child of 0") << i;
    }
}

TEST(StateLinks, PathsAndListingsCrossIntoLinkedStates) {
    MemoryStore store;
    // Innermost state: root/{deep.txt}.
    TreeBuilder inner;
    const uint32_t deep = inner.file(0, "deep.txt");
    const Hash inner_sig = inner.store(store);
    // Linked state: root/{sub/{f.txt, gone (staged deleted)}, in -> inner}.
    TreeBuilder linked;
    const uint32_t sub = linked.dir(0, "sub");
    const uint32_t f = linked.file(sub, "f.txt");
    const uint32_t gone = linked.file(sub, "gone", 0x90);
    const uint32_t half = linked.file(sub, "half", 0x80);
    linked.link(0, "in", inner_sig, id16(3));
    const Hash linked_sig = linked.store(store);
    // Outer state: root/{lnk -> linked root, lsub -> linked sub}.
    TreeBuilder outer;
    const uint32_t lnk = outer.link(0, "lnk", linked_sig, id16(2));
    const uint32_t lsub = outer.link(0, "lsub", linked_sig, id16(2), sub);
    const uint32_t broken = outer.link(0, "broken", Hash::of("missing"), id16(9));
    const Hash outer_sig = outer.store(store);
    auto s = load(store, outer_sig);
    auto repo = repository(store, id16(1));

    EXPECT_EQ(*state::State::resolve_path(s, repo, "lnk"), (state::NodeRef{lnk, id16(1), outer_sig}));
    EXPECT_EQ(*state::State::resolve_path(s, repo, "LNK/Sub/f.txt"), (state::NodeRef{f, id16(2), linked_sig}));
    EXPECT_EQ(*state::State::resolve_path(s, repo, "lsub/f.txt"), (state::NodeRef{f, id16(2), linked_sig}));
    EXPECT_EQ(*state::State::resolve_path(s, repo, "lnk/in/deep.txt"), (state::NodeRef{deep, id16(3), inner_sig}));
    EXPECT_EQ(*state::State::child_ids(s, repo, lsub), (std::vector<uint32_t>{f, gone, half}));

    // Not following, a file and no node: nothing, with the given handles.
    for (uint32_t id : {lnk, node::INVALID}) {
        auto none = state::State::resolve_link(s, repo, id, false, false);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->entries.empty());
        EXPECT_EQ(none->state, s);
        EXPECT_EQ(none->repository, repo);
    }
    auto listed = state::State::resolve_link(s, repo, lsub, false, true);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->repository->context, id16(2));
    EXPECT_EQ(listed->state->signature(), linked_sig);
    EXPECT_EQ(listed->entries, (std::vector<state::ChildEntry>{{node_name_hash("f.txt"), f}, {node_name_hash("half"), half}}));
    EXPECT_EQ(state::State::resolve_link(s, repo, lsub, true, true)->entries.size(), 3u);
    auto root_listing = state::State::resolve_link(s, repo, lnk, false, true);
    EXPECT_EQ(root_listing->entries.size(), 2u);
    EXPECT_TRUE(state::State::resolve_link(s, repo, f, false, true).has_value());  // a node id of the outer state

    // An unreadable linked state: wrapped by the listing, raw elsewhere.
    auto wrapped = state::State::resolve_link(s, repo, broken, false, true);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_TRUE(wrapped.error().is<kind::Internal>());
    EXPECT_TRUE(wrapped.error().to_string().starts_with("Link error: ")) << wrapped.error().to_string();
    EXPECT_TRUE(state::State::child_ids(s, repo, broken).error().is<kind::NotFound>());
    EXPECT_TRUE(state::State::resolve_path(s, repo, "broken/x").error().is<kind::NotFound>());
}

TEST(StateLinks, FindEnclosingLinkTakesTheNearestMountOfTheTarget) {
    MemoryStore store;
    TreeBuilder inner;
    inner.file(0, "deep.txt");
    const Hash inner_sig = inner.store(store);
    TreeBuilder linked;
    const uint32_t sub = linked.dir(0, "sub");
    linked.file(sub, "f.txt");
    linked.link(0, "in", inner_sig, id16(3));
    const Hash linked_sig = linked.store(store);
    // Outer: root/{lnk -> linked (2), d/{nested -> linked (2), plain/}, other -> linked (4)}.
    TreeBuilder outer;
    const uint32_t lnk = outer.link(0, "lnk", linked_sig, id16(2));
    const uint32_t d = outer.dir(0, "d");
    const uint32_t nested = outer.link(d, "nested", linked_sig, id16(2));
    outer.dir(d, "plain");
    const uint32_t other = outer.link(0, "other", linked_sig, id16(4));
    auto s = load(store, outer.store(store));
    auto repo = repository(store, id16(1));

    struct Case {
        const char* path;
        uint8_t target;
        uint32_t want;  // node::INVALID: NodeNotFound
    };
    const Case cases[] = {
        {"lnk/x", 2, lnk},
        {"LNK/sub/f.txt", 2, lnk},  // "lnk/sub" lies in the linked state: skipped
        {"lnk/", 2, lnk},           // a trailing '/' makes the path itself the first candidate
        {"lnk", 2, node::INVALID},  // one component: neither root nor the path itself is a candidate
        {"lnk/in/deep.txt", 3, node::INVALID},  // the mount of 3 belongs to the linked state
        {"d/nested/sub/f.txt", 2, nested},
        {"d/plain/x/y", 2, node::INVALID},
        {"other/x", 2, node::INVALID},  // mounts another repository
        {"other/x", 4, other},
        {"missing/a/b", 2, node::INVALID},
        {"", 2, node::INVALID},
    };
    for (const auto& c : cases) {
        auto got = state::State::find_enclosing_link(s, repo, c.path, id16(c.target));
        if (c.want == node::INVALID) {
            ASSERT_FALSE(got.has_value()) << c.path;
            EXPECT_TRUE(got.error().is<kind::NodeNotFound>()) << c.path;
            EXPECT_EQ(got.error().to_string(), "Node not found");
        } else {
            ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.want) << c.path;
        }
    }
}

TEST(StateLinks, ALinkCycleEndsInAnError) {
    MemoryStore store;
    // States whose link names a record stored under a hash that is not its
    // own: the same state again, at the link itself or at the root.
    auto cyclic = [&](std::string_view key, bool at_link) {
        const Hash fake = Hash::of(key);
        TreeBuilder t;
        const uint32_t l = t.link(0, "l", fake, id16(5));
        if (at_link) t[l].link_child = l;
        store.put_at(fake, t.record(store));
        return std::pair{load(store, fake), l};
    };
    auto repo = repository(store);
    auto [s, l] = cyclic("to itself", true);
    auto ids = state::State::child_ids(s, repo, l);
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().to_string(), "Link crossing limit of 64 reached");
    EXPECT_FALSE(state::State::resolve_link(s, repo, l, false, true).has_value());

    auto [r, rl] = cyclic("to the root", false);
    std::string path = "l";
    for (int i = 0; i < 100; ++i) path += "/l";
    EXPECT_EQ(state::State::resolve_path(r, repo, path).error().to_string(), "Link crossing limit of 64 reached");
    EXPECT_EQ(state::State::resolve_path(r, repo, "l/l/l")->node, rl);
}

TEST(StateMarks, MarkingWalksUpToTheFirstMarkedAncestor) {
    struct Case {
        bool staged;
        uint16_t node_flags, dir_flags, requested;
        uint16_t node_after, dir_after;
    } cases[] = {
        {true, 0x0451, 0x0000, 0x10, 0x0411, 0x0010},  // the merge bit stays with the marker
        {true, 0x0441, 0x0000, 0x10, 0x0011, 0x0010},
        {false, 0x0001, 0x0050, 0x48, 0x0049, 0x0018},  // the ancestor loses its change bits
        {false, 0x0001, 0x0008, 0x28, 0x0029, 0x0008},  // a marked ancestor ends the walk
    };
    for (const auto& c : cases) {
        MemoryStore store;
        TreeBuilder t;
        const uint32_t top = t.dir(0, "top");
        const uint32_t dir = t.dir(top, "dir", c.dir_flags);
        const uint32_t f = t.file(dir, "f", uint16_t(c.node_flags & ~0x1));
        auto s = load(store, t.store(store));
        auto repo = repository(store);
        auto marked = c.staged ? state::State::mark_staged(s, repo, f, c.requested, true)
                               : state::State::mark_dirty(s, repo, f, c.requested, true);
        ASSERT_TRUE(marked.has_value());
        EXPECT_EQ(s->node(store.reader(), f)->flags, c.node_after) << std::hex << c.node_flags;
        EXPECT_EQ(s->node(store.reader(), dir)->flags, c.dir_after) << std::hex << c.dir_flags;
        const uint16_t marker = c.staged ? 0x10 : 0x08;
        const bool stopped = c.dir_flags & marker;
        EXPECT_EQ(s->node(store.reader(), top)->flags, stopped ? 0 : marker);
        EXPECT_EQ(s->node(store.reader(), 0)->flags, 0);
        EXPECT_TRUE(s->is_modified());
        EXPECT_EQ(s->modified_node_blocks(), (std::vector<uint64_t>{0}));
        EXPECT_EQ(
            *(c.staged ? state::State::any_child_staged(s, repo, dir) : state::State::any_child_dirty(s, repo, dir)),
            true);
        EXPECT_EQ(
            *(c.staged ? state::State::any_child_dirty(s, repo, dir) : state::State::any_child_staged(s, repo, dir)),
            false);
    }
}

TEST(StateMarks, NamesAndTheStateOfAReference) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t f = t.file(0, "Name.txt");
    const Hash sig = t.store(store);
    auto s = load(store, sig);
    auto repo = repository(store, id16(1));
    EXPECT_EQ(*state::State::node_name(s, repo, f), "Name.txt");
    EXPECT_EQ(state::State::node_name(s, repo, node::INVALID).error().to_string(), "Invalid block index: 8388607");
    EXPECT_EQ(state::State::node_path(s, repo, node::INVALID).value(), "");

    EXPECT_FALSE(state::NodeRef::load_state(state::NodeRef::invalid(), s, repo)->has_value());
    EXPECT_EQ(**state::NodeRef::load_state({f, id16(1), sig}, s, repo), s);
    auto other = state::NodeRef::load_state({f, id16(2), sig}, s, repo);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(**other, s);
    EXPECT_EQ((**other)->signature(), sig);
}

TEST(StateAllocate, NewNodesAreFirstChildrenAndSurviveAWrite) {
    MemoryStore store;
    auto s = state::State::empty();
    auto repo = repository(store);
    const uint32_t dir = *add(s, store, 0, "dir", 0);
    EXPECT_EQ(dir, 1u);
    const uint32_t a = *add(s, store, dir, "a", 1), b = *add(s, store, dir, "b", 1), c = *add(s, store, dir, "c", 1);
    EXPECT_EQ(*state::State::child_ids(s, repo, dir), (std::vector<uint32_t>{c, b, a}));
    EXPECT_EQ(*state::State::node_path(s, repo, b), "dir/b");
    EXPECT_TRUE(s->is_modified());

    // A name the block refuses gives the slot back; the next node takes it.
    auto refused = add(s, store, dir, "x/y", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::InvalidArguments>());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Storing new node name");
    auto block0 = *s->node_block(store.reader(), 0);
    EXPECT_EQ(block0->data().free_count(), 1u);
    const uint32_t d = *add(s, store, dir, "d", 1);
    EXPECT_EQ(d, 5u);
    EXPECT_EQ(block0->data().free_count(), 0u);

    // Filling block 0 moves on to a new block.
    uint32_t last = 0;
    for (int i = 0; i < 512 - 6; ++i) last = *add(s, store, 0, "n" + std::to_string(i), 1);
    EXPECT_EQ(last, 511u);
    EXPECT_EQ(*add(s, store, 0, "next", 1), 512u);

    Writes writes{store};
    auto sig = s->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    auto back = load(store, *sig);
    EXPECT_EQ(state::State::resolve_path(back, repo, "DIR/b")->node, b);
    EXPECT_EQ(state::State::resolve_path(back, repo, "next")->node, 512u);
    EXPECT_EQ(*state::State::child_ids(back, repo, dir), (std::vector<uint32_t>{d, c, b, a}));
}

TEST(StateAllocate, ADiscardedParentIsRefused) {
    MemoryStore store;
    auto s = state::State::empty();
    auto repo = repository(store);
    const uint32_t dir = *add(s, store, 0, "dir", 0);
    ASSERT_TRUE(s->node_block(store.reader(), 0).has_value());
    {
        auto b = *s->node_block(store.reader(), 0);
        std::unique_lock lk(b->lock());
        node::release_slot(b->data(), 0, dir);
    }
    auto refused = add(s, store, dir, "x", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "cannot add a child to a discarded node");
}

TEST(StateTree, NodePathNamesTheStepWhoseNamesCannotBeRead) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t f = t.file(t.dir(0, "dir"), "f");
    auto s = load(store, t.store(store));
    auto repo = repository(store);
    // The records are read; the block's names are gone from the store.
    const Hash names = (*s->node_block(store.reader(), 0))->data().name_table_hash();
    ASSERT_FALSE(names.is_zero());
    store.content.erase(varn_base::Address::from_hash(names));
    auto path = state::State::node_path(s, repo, f);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().trace().locations().back().context_text(), "Node name");
}
