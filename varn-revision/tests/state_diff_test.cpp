// The state diff: what a pair of children reports, the sinks (list and
// bounded channel), failures and their order, deep and damaged trees, and a
// differential check against `diff -rq` over random trees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "state_tree_fixture.hpp"
#include "varn_base/log.hpp"
#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/diff/diff.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_testing/stored_states.hpp"

using namespace state_fixture;
namespace diff = varn_revision::state::diff;
using state::ChangeSink;
using state::FileAction;
using state::StateChange;
using state::StateCursor;
using util::RepoPath;
using varn_base::Task;
using varn_testing::StoredStates;
using varn_testing::TestRuntime;

namespace {

using Entries = std::expected<std::vector<StateChange>, EngineError>;

Task<Entries> collect_diff(StateCursor old_side, StateCursor new_side, RepoPath start, uint16_t mask) {
    ChangeSink sink = ChangeSink::owned_list();
    auto diffing = diff::diff_states(std::move(old_side), std::move(new_side), std::move(start), sink, mask);
    auto done = co_await std::move(diffing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return sink.take_list();
}

Task<std::expected<void, EngineError>> channel_diff(StateCursor old_side, StateCursor new_side, state::ChangeSender tx) {
    ChangeSink sink = ChangeSink::channel(std::move(tx));
    auto diffing = diff::diff_states(std::move(old_side), std::move(new_side), RepoPath::root(), sink, 0);
    auto done = co_await std::move(diffing);
    co_return done;
}

Task<std::vector<StateChange>> drain(state::ChangeReceiver rx) {
    std::vector<StateChange> out;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) break;
        out.push_back(std::move(*next));
    }
    co_return out;
}

Entries run_collect(TestRuntime& rt, StateCursor o, StateCursor n, RepoPath start = RepoPath::root(),
                    uint16_t mask = 0) {
    auto joined = rt.run(collect_diff(std::move(o), std::move(n), std::move(start), mask));
    if (!joined) return std::unexpected(EngineError::internal("join failed"));
    return std::move(*joined);
}

// "D:path", "A:path", "K:path", "M:path<-previous".
std::vector<std::string> show(const std::vector<StateChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
        static const char* kinds = "KADMC";
        std::string s = std::string(1, kinds[int(c.action)]) + ":" + c.path.to_string();
        if (c.from_path) s += "<-" + c.from_path->to_string();
        out.push_back(std::move(s));
    }
    return out;
}

StateCursor root_of(const state::RepositoryHandle& repo, const state::StateHandle& s) {
    return StateCursor{repo, s, {}, 0, 0};
}

Address address(uint8_t hash_byte, uint8_t context_byte) {
    Address a;
    a.hash.bytes.fill(hash_byte);
    a.context.bytes.fill(context_byte);
    return a;
}

// Two root levels built side by side in one store.
struct Pair {
    MemoryStore store;
    TreeBuilder old_tree, new_tree;
    state::RepositoryHandle repo = repository(store);
    Entries run(TestRuntime& rt, uint16_t mask = 0) {
        auto o = load(store, old_tree.store(store));
        auto n = load(store, new_tree.store(store));
        return run_collect(rt, root_of(repo, o), root_of(repo, n), RepoPath::root(), mask);
    }
};

}  // namespace

TEST(StateDiff, PairsOfChildren) {
    TestRuntime rt;
    struct Case {
        const char* name;
        std::function<void(TreeBuilder&, TreeBuilder&)> build;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"identical trees report nothing",
         [](TreeBuilder& o, TreeBuilder& n) {
             for (auto* t : {&o, &n}) {
                 const uint32_t d = t->dir(0, "d");
                 (*t)[d].address = address(1, 0);
                 (*t)[t->file(d, "f")].address = address(2, 2);
             }
         },
         {}},
        {"a case-only file rename is a move",
         [](TreeBuilder& o, TreeBuilder& n) {
             o[o.file(0, "Readme")].address = address(1, 1);
             n[n.file(0, "README")].address = address(1, 1);
         },
         {"M:README<-Readme"}},
        {"a case-only directory rename with the same content is one move",
         [](TreeBuilder& o, TreeBuilder& n) {
             const uint32_t od = o.dir(0, "Docs");
             o[od].address = address(3, 0);
             o.file(od, "a");
             const uint32_t nd = n.dir(0, "docs");
             n[nd].address = address(3, 0);
             n.file(nd, "a");
         },
         {"M:docs<-Docs"}},
        {"a content change is a keep",
         [](TreeBuilder& o, TreeBuilder& n) {
             o[o.file(0, "f")].address = address(1, 1);
             n[n.file(0, "f")].address = address(2, 1);
         },
         {"K:f"}},
        {"a changed directory is compared below",
         [](TreeBuilder& o, TreeBuilder& n) {
             const uint32_t od = o.dir(0, "d");
             o[od].address = address(1, 0);
             o[o.file(od, "f")].address = address(1, 1);
             o.file(od, "same");
             const uint32_t nd = n.dir(0, "d");
             n[nd].address = address(2, 0);
             n[n.file(nd, "f")].address = address(2, 1);
             n.file(nd, "same");
         },
         {"K:d/f"}},
        {"a file replaced by a directory",
         [](TreeBuilder& o, TreeBuilder& n) {
             o.file(0, "x");
             n.file(n.dir(0, "x"), "y");
         },
         {"D:x", "A:x", "A:x/y"}},
        {"a directory deleted on the new side",
         [](TreeBuilder& o, TreeBuilder& n) {
             o.file(o.dir(0, "x"), "y");
             n.file(n.dir(0, "x", NodeFlags::StagedDelete), "y");
         },
         {"D:x", "D:x/y"}},
        {"a staged deletion only the new side lists",
         [](TreeBuilder&, TreeBuilder& n) { n.file(0, "g", NodeFlags::StagedDelete); },
         {"D:g"}},
        {"a staged move is reported once, where it now lives",
         [](TreeBuilder& o, TreeBuilder& n) {
             o[o.file(0, "a")].address = address(1, 7);
             n[n.file(0, "b", NodeFlags::StagedMove)].address = address(1, 7);
         },
         {"M:b<-a"}},
        {"a staged move whose context differs leaves the deletion",
         [](TreeBuilder& o, TreeBuilder& n) {
             o[o.file(0, "a")].address = address(1, 7);
             n[n.file(0, "b", NodeFlags::StagedMove)].address = address(1, 8);
         },
         {"D:a", "M:b<-a"}},
        {"a staged unchanged file is reported",
         [](TreeBuilder& o, TreeBuilder& n) {
             o.file(0, "f");
             n.file(0, "f", NodeFlags::StagedModify);
         },
         {"K:f"}},
    };
    for (const auto& c : cases) {
        Pair p;
        c.build(p.old_tree, p.new_tree);
        auto got = p.run(rt);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        auto shown = show(*got);
        // Order within a level follows name hashes: compare as sets where
        // the expectation holds several independent entries.
        if (c.expected.size() > 1 && std::string(c.name).find("replaced") == std::string::npos) {
            std::sort(shown.begin(), shown.end());
            auto want = c.expected;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(shown, want) << c.name;
        } else {
            EXPECT_EQ(shown, c.expected) << c.name;
        }
    }
}

TEST(StateDiff, AnUnreadableNewNameSkipsThePairWithOneWarning) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder o, n;
    o[o.file(0, "n")].address = address(1, 1);
    o[o.file(0, "other")].address = address(1, 1);
    n[n.file(0, "n")].address = address(2, 1);
    n[n.file(0, "other")].address = address(2, 1);
    auto [block, names] = n.image();
    auto bad = block->node(1);
    bad.name_length = 5000;
    block->set_node(1, bad);
    auto repo = repository(store);
    auto os = load(store, o.store(store));
    auto ns = load(store, store_block_state(store, *block, names));
    LogCapture logs;
    auto got = run_collect(rt, root_of(repo, os), root_of(repo, ns));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(show(*got), (std::vector<std::string>{"K:other"}));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, varn_base::log::kWarn);
    EXPECT_TRUE(lines[0].second.starts_with("varn_revision::state::diff: Skipping node 1 with invalid name: ")) << lines[0].second;
}

TEST(StateDiff, LinksAreComparedBelowOnlyWithLinkedChanges) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder inner_old, inner_plain, inner_staged;
    inner_old[inner_old.file(0, "s")].address = address(1, 1);
    inner_plain[inner_plain.file(0, "s")].address = address(2, 1);
    inner_staged[inner_staged.file(0, "s", NodeFlags::StagedModify)].address = address(2, 1);
    const Hash old_sig = inner_old.store(store);
    const Hash plain_sig = inner_plain.store(store);
    const Hash staged_sig = inner_staged.store(store);
    auto repo = repository(store, id16(1));

    struct Case {
        const char* name;
        Hash target;
        std::vector<std::string> expected;
        std::string log;
    };
    const Case cases[] = {
        {"a staged link without staged children is reported itself", plain_sig, {"K:l"},
         "Diff node l has no linked changes"},
        {"a staged child in the linked state is compared below", staged_sig, {"K:l/s"},
         "Diff node l has linked changes, recurse diff"},
    };
    for (const auto& c : cases) {
        TreeBuilder o, n;
        o.link(0, "l", old_sig, id16(9));
        const uint32_t nl = n.link(0, "l", c.target, id16(9));
        n[nl].flags |= NodeFlags::Staged;
        auto os = load(store, o.store(store));
        auto ns = load(store, n.store(store));
        LogCapture logs;
        auto got = run_collect(rt, root_of(repo, os), root_of(repo, ns));
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(show(*got), c.expected) << c.name;
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], (std::pair<uint32_t, std::string>{varn_base::log::kDebug, "varn_revision::state::diff: " + c.log}))
            << c.name;
        if (!got->empty() && c.expected[0] == "K:l/s") {
            EXPECT_EQ((*got)[0].to.repository->context, id16(9));
            EXPECT_EQ((*got)[0].to.state->signature(), staged_sig);
        }
    }
}

TEST(StateDiff, StartNodesAndTheRootFilterCheck) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder o, n;
    const uint32_t of = o.file(0, "f");
    o[of].address = address(1, 1);
    const uint32_t nf = n.dir(0, "f");
    n.file(nf, "in");
    auto repo = std::make_shared<state::StateRepository>(*repository(store));
    auto os = load(store, o.store(store));
    auto ns = load(store, n.store(store));
    // A file start node against a directory: each list holds its own start
    // node, which pair by name under the parent's path.
    auto got = run_collect(rt, StateCursor::at_node(repo, os, of), StateCursor::at_node(repo, ns, nf),
                           RepoPath::from_str("f"));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(show(*got), (std::vector<std::string>{"D:f", "A:f", "A:f/in"}));
    // No old start node: everything below the new one is added.
    got = run_collect(rt, StateCursor::none(repo, os), StateCursor::at_node(repo, ns, nf), RepoPath::from_str("f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(show(*got), (std::vector<std::string>{"A:f/in"}));

    // An excluded start path reports nothing; mask 0 and the root pass.
    auto filter = std::make_shared<filter::Filter>();
    filter->view.add_literal_exclusion(RepoPath::from_str("f"));
    repo->filter = filter;
    LogCapture logs;
    got = run_collect(rt, StateCursor::none(repo, os), StateCursor::at_node(repo, ns, nf), RepoPath::from_str("f"),
                      diff::kFilterView);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::pair<uint32_t, std::string>>{{varn_base::log::kDebug,
                                                                           "varn_revision::state::diff: Excluded by filter: f"}}));
    got = run_collect(rt, StateCursor::none(repo, os), StateCursor::at_node(repo, ns, nf), RepoPath::from_str("f"), 0);
    EXPECT_EQ(got->size(), 1u);
    got = run_collect(rt, root_of(repo, os), root_of(repo, ns), RepoPath::root(), diff::kFilterView);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(show(*got), (std::vector<std::string>{}));  // "f" on both sides is filtered below the root
}

namespace {

Task<std::expected<void, EngineError>> push_n(std::shared_ptr<ChangeSink> sink, StateChange proto, int n,
                                              std::shared_ptr<std::atomic<int>> pushed) {
    for (int i = 0; i < n; ++i) {
        auto pushing = sink->push(proto);
        auto r = co_await std::move(pushing);
        if (!r) co_return r;
        ++*pushed;
    }
    co_return std::expected<void, EngineError>{};
}

}  // namespace

TEST(StateDiffSink, TheChannelHoldsProducersAtItsCapacity) {
    TestRuntime rt;
    MemoryStore store;
    auto repo = repository(store);
    StateChange proto{FileAction::Add, {}, {}, {}, RepoPath::from_str("p"), std::nullopt};
    auto [tx, rx] = diff::entry_channel();
    auto sink = std::make_shared<ChangeSink>(ChangeSink::channel(std::move(tx)));
    auto pushed = std::make_shared<std::atomic<int>>(0);
    auto producer = rt.spawn(push_n(sink, proto, 257, pushed));
    varn_testing::wait_until([&] { return pushed->load() == 256; });
    EXPECT_EQ(rx.len(), 256u);
    EXPECT_EQ(pushed->load(), 256);
    ASSERT_TRUE(rx.try_recv().has_value());
    auto done = std::move(producer).wait();
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(pushed->load(), 257);

    // A fork is a further sender: the channel stays open until both go.
    auto forked = std::make_shared<ChangeSink>(sink->fork());
    sink.reset();
    EXPECT_FALSE(rx.is_closed());
    forked.reset();
    EXPECT_TRUE(rx.is_closed());

    // A receiver that is gone fails the next push, waiting or not.
    auto [tx2, rx2] = diff::entry_channel();
    auto sink2 = std::make_shared<ChangeSink>(ChangeSink::channel(std::move(tx2)));
    auto pushed2 = std::make_shared<std::atomic<int>>(0);
    auto waiting = rt.spawn(push_n(sink2, proto, 300, pushed2));
    varn_testing::wait_until([&] { return pushed2->load() == 256; });
    { auto gone = std::move(rx2); }
    auto failed = std::move(waiting).wait();
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().to_string(), "Diff receiver dropped");
    auto again = rt.run(push_n(sink2, proto, 1, pushed2));
    EXPECT_EQ(again->error().to_string(), "Diff receiver dropped");
}

TEST(StateDiffSink, ListsForkEmptyAndAbsorbInOrder) {
    auto parent = ChangeSink::owned_list();
    StateChange a{FileAction::Add, {}, {}, {}, RepoPath::from_str("a"), std::nullopt};
    ASSERT_TRUE(parent.send(StateChange(a)));
    auto child = parent.fork();
    EXPECT_FALSE(child.is_channel());
    for (const char* p : {"c1", "c2"}) {
        StateChange c = a;
        c.path = RepoPath::from_str(p);
        ASSERT_TRUE(child.send(std::move(c)));
    }
    parent.absorb(std::move(child));
    auto empty = ChangeSink::owned_list();
    auto grand = empty.fork();
    ASSERT_TRUE(grand.send(StateChange(a)));
    empty.absorb(std::move(grand));
    EXPECT_EQ(show(parent.take_list()), (std::vector<std::string>{"A:a", "A:c1", "A:c2"}));
    EXPECT_EQ(empty.take_list().size(), 1u);
}

TEST(StateDiffSink, EntryFlagsAndWalkCounts) {
    struct FlagCase {
        FileAction action;
        uint32_t to_node;
        uint16_t node_flags;
        uint16_t expected;
    };
    const FlagCase flags[] = {
        {FileAction::Keep, 5, NodeFlags::StagedMergeConflict, 0x86},
        {FileAction::Keep, 5, NodeFlags::Dirty, 0x100},
        {FileAction::Keep, 5, NodeFlags::StagedMergeResolved, 0x8e},
        {FileAction::Keep, 5, NodeFlags::StagedMergeTheirs, 0xc6},
        {FileAction::Keep, node::INVALID, 0, ChangeFlags::Modify},
        {FileAction::Keep, 0, 0, ChangeFlags::Modify},
        {FileAction::Add, node::INVALID, 0, 0},
    };
    for (const auto& c : flags)
        EXPECT_EQ(state::change_flags(c.action, c.to_node, c.node_flags).bits, c.expected) << std::hex << c.node_flags;

    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d");
    const uint32_t f1 = t.file(d, "f1");
    t.file(d, "f2");
    const uint32_t e = t.dir(0, "e");
    t.file(t.dir(e, "sub"), "g");
    auto s = load(store, t.store(store));
    auto repo = repository(store);
    auto at = [&](uint32_t id) { return StateCursor::at_node(repo, s, id); };
    auto none = StateCursor::none(repo, s);
    struct WalkCase {
        const char* name;
        state::WalkRequest request;
        std::vector<std::string> expected;
    };
    const WalkCase walks[] = {
        {"keep on a directory", {std::nullopt, at(d), at(d), RepoPath::from_str("d"), 0, FileAction::Keep}, {"K:d"}},
        {"add of a file", {std::nullopt, none, at(f1), RepoPath::from_str("d/f1"), 0, FileAction::Add}, {"A:d/f1"}},
        {"delete of a directory",
         {std::nullopt, at(d), none, RepoPath::from_str("d"), 0, FileAction::Delete},
         {"D:d", "D:d/f1", "D:d/f2"}},
        {"move of a directory",
         {RepoPath::from_str("old"), at(d), at(d), RepoPath::from_str("d"), 0, FileAction::Move},
         {"M:d<-old"}},
        {"add of a directory tree",
         {std::nullopt, none, at(e), RepoPath::from_str("e"), 0, FileAction::Add},
         {"A:e", "A:e/sub", "A:e/sub/g"}},
    };
    for (const auto& c : walks) {
        std::vector<StateChange> got;
        auto sink = ChangeSink::collect(got);
        ASSERT_TRUE(state::State::walk_entries(c.request, sink)) << c.name;
        auto shown = show(got);
        if (c.expected.size() == 3 && c.expected[0] == "D:d") std::sort(shown.begin() + 1, shown.end());
        EXPECT_EQ(shown, c.expected) << c.name;
        for (size_t i = 1; i < got.size(); ++i) {
            const bool added = c.request.action == FileAction::Add;
            EXPECT_EQ((added ? got[i].from : got[i].to).node, node::INVALID) << c.name;
            EXPECT_FALSE(got[i].from_path) << c.name;
        }
    }
}

TEST(StateDiffFailures, ListingFailuresInOldThenNewOrder) {
    TestRuntime rt;
    MemoryStore good, lost_old, lost_new;
    TreeBuilder o, n;
    o.file(0, "old");
    n.file(0, "new");
    auto repo = repository(good);
    auto old_ok = load(good, o.store(good));
    auto new_ok = load(good, n.store(good));
    auto old_lost = load(lost_old, o.store(lost_old));
    auto new_lost = load(lost_new, n.store(lost_new));
    lost_old.content.clear();
    lost_new.content.clear();
    auto old_lost_repo = repository(lost_old);
    auto new_lost_repo = repository(lost_new);
    auto old_only = run_collect(rt, root_of(old_lost_repo, old_lost), root_of(repo, new_ok));
    auto new_only = run_collect(rt, root_of(repo, old_ok), root_of(new_lost_repo, new_lost));
    auto both = run_collect(rt, root_of(old_lost_repo, old_lost), root_of(new_lost_repo, new_lost));
    ASSERT_FALSE(old_only.has_value());
    ASSERT_FALSE(new_only.has_value());
    ASSERT_FALSE(both.has_value());
    EXPECT_NE(old_only.error().to_string(), new_only.error().to_string());
    EXPECT_EQ(both.error().to_string(), old_only.error().to_string());
}

namespace {

// Old: dirs a and b with a file each. New: the same dirs with other
// addresses, whose files name the wrong parent (their listing fails), and,
// with `root_link`, a link at the root whose linked state is missing (the
// root walk fails).
state::StateHandle failing_tree(MemoryStore& store, bool is_new, bool root_link) {
    TreeBuilder t;
    std::vector<uint32_t> files;
    for (const char* name : {"a", "b"}) {
        const uint32_t d = t.dir(0, name);
        t[d].address = address(is_new ? 2 : 1, 0);
        files.push_back(t.file(d, "f"));
    }
    if (root_link) {
        Hash missing;
        missing.bytes.fill(is_new ? 0x55 : 0);
        t.link(0, "l", missing, id16(3));
    }
    auto [block, names] = t.image();
    if (is_new)
        for (uint32_t f : files) {
            auto rec = block->node(f);
            rec.parent = 0;
            block->set_node(f, rec);
        }
    return load(store, store_block_state(store, *block, names));
}

}  // namespace

TEST(StateDiffFailures, AFailedWalkWinsOverItsRecursions) {
    TestRuntime rt;
    MemoryStore store;
    auto repo = repository(store);
    auto got = run_collect(rt, root_of(repo, failing_tree(store, false, true)),
                           root_of(repo, failing_tree(store, true, true)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().to_string().starts_with("Link error")) << got.error().to_string();

    // Without the failing link the first failed recursion is the result.
    got = run_collect(rt, root_of(repo, failing_tree(store, false, false)),
                      root_of(repo, failing_tree(store, true, false)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<varn_error_set::kind::InvalidNodeHierarchy>()) << got.error().to_string();
}

TEST(StateDiffFailures, APanickingRecursionIsATaskFailure) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder inner_old, inner_staged;
    inner_old[inner_old.file(0, "s")].address = address(1, 1);
    inner_staged[inner_staged.file(0, "s", NodeFlags::StagedModify)].address = address(2, 1);
    const Hash old_sig = inner_old.store(store);
    const Hash staged_sig = inner_staged.store(store);
    TreeBuilder o, n;
    o.link(0, "l", old_sig, id16(9));
    const uint32_t nl = n.link(0, "l", staged_sig, id16(9));
    n[nl].flags |= NodeFlags::Staged;
    auto repo = std::make_shared<state::StateRepository>(*repository(store));
    // The linked state reads once for the link test; the recursion's
    // listing reads it again, and that read throws.
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto plain = store.reader();
    repo->reader = [plain, reads, staged_sig](const Address& a, uint64_t max) {
        if (a == Address::from_hash(staged_sig) && reads->fetch_add(1) == 1) throw std::runtime_error("torn read");
        return plain(a, max);
    };
    auto os = load(store, o.store(store));
    auto ns = load(store, n.store(store));
    auto got = run_collect(rt, root_of(repo, os), root_of(repo, ns));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().to_string().starts_with("Task failure")) << got.error().to_string();
}

TEST(StateDiffDepth, ALongChainCompletesAndALoopStopsAtTheCap) {
    TestRuntime rt;
    StoredStates states;
    std::string deep;
    for (int i = 0; i < 4000; ++i) deep += "d/";
    deep += "f";
    varn_testing::TreeDescription before{{{deep, "before", 1, 0}}, {}};
    varn_testing::TreeDescription after{{{deep, "after", 1, 0}}, {}};
    auto repo = states.repository();
    auto os = states.load(states.store(before));
    auto ns = states.load(states.store(after));
    auto got = run_collect(rt, root_of(repo, os), root_of(repo, ns));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].path.to_string(), deep);
    EXPECT_EQ((*got)[0].action, FileAction::Keep);

    // A directory stored below itself, whose address differs between the
    // two states, would be compared below itself without end.
    MemoryStore store;
    auto looped = [&](uint8_t hash_byte) {
        TreeBuilder t;
        const uint32_t x = t.dir(0, "x");
        t[x].address = address(hash_byte, 0);
        auto [block, names] = t.image();
        auto rec = block->node(x);
        rec.parent = x;
        rec.child = x;
        block->set_node(x, rec);
        return load(store, store_block_state(store, *block, names));
    };
    auto loop_repo = repository(store);
    auto lo = looped(1);
    auto ln = looped(2);
    auto capped = run_collect(rt, StateCursor::at_node(loop_repo, lo, 1), StateCursor::at_node(loop_repo, ln, 1),
                              RepoPath::from_str("x"));
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().to_string(), "Diff depth limit exceeded");
}

namespace {

std::string random_name(std::mt19937& rng, char first, int pool) {
    return std::string(1, first) + std::to_string(rng() % pool);
}

// A random tree of files in directories up to three levels deep; file
// names start with 'f', directory names with 'd', so no name is a file on
// one side and a directory on the other.
varn_testing::TreeDescription random_tree(std::mt19937& rng, uint64_t& next_id, int files) {
    varn_testing::TreeDescription t;
    std::set<std::string> used;
    while (int(t.files.size()) < files) {
        std::string path;
        const int depth = int(rng() % 4);
        for (int i = 0; i < depth; ++i) path += random_name(rng, 'd', 4) + "/";
        path += random_name(rng, 'f', 12);
        if (!used.insert(path).second) continue;
        t.files.push_back({path, "content " + std::to_string(rng()), next_id++, 0});
    }
    return t;
}

std::set<std::string> files_below(const std::filesystem::path& root, const std::string& rel) {
    std::set<std::string> out;
    const auto at = root / rel;
    if (!std::filesystem::is_directory(at)) {
        out.insert(rel);
        return out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(at))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).generic_string());
    return out;
}

// The files `diff -rq` finds different, "Only in" directories expanded.
std::set<std::string> diff_rq(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string command = "diff -rq '" + a.string() + "' '" + b.string() + "'";
    std::set<std::string> out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.starts_with("Files ")) {
            const std::string prefix = "Files " + a.string() + "/";
            const auto end = l.find(" and ");
            out.insert(l.substr(prefix.size(), end - prefix.size()));
        } else if (l.starts_with("Only in ")) {
            const auto colon = l.find(": ");
            std::string dir = l.substr(8, colon - 8);
            const std::string name = l.substr(colon + 2);
            const auto& root = dir.starts_with(a.string()) ? a : b;
            std::string rel = dir.size() > root.string().size() ? dir.substr(root.string().size() + 1) + "/" : "";
            for (auto& f : files_below(root, rel + name)) out.insert(f);
        }
    }
    pclose(p);
    return out;
}

bool reports_file(const StateChange& c) {
    const uint16_t flags = c.to.has_node() ? c.to.flags : c.from.flags;
    return flags & NodeFlags::File;
}

}  // namespace

TEST(StateDiffDifferential, RandomTreesAgainstDiffRq) {
    TestRuntime rt;
    const auto base = std::filesystem::temp_directory_path() /
                      ("varn-diff-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        uint64_t next_id = 1;
        auto before = random_tree(rng, next_id, 60);
        varn_testing::TreeDescription after;
        std::set<std::string> used;
        std::map<std::string, std::string> moved;  // new path -> old path
        for (const auto& f : before.files) used.insert(f.path);
        for (const auto& f : before.files) {
            const uint32_t r = rng() % 100;
            if (r < 15) continue;  // deleted
            auto g = f;
            if (r < 30) {
                g.content += " changed";
            } else if (r < 40) {
                std::string to;
                do {
                    to = (rng() % 2 ? random_name(rng, 'd', 5) + "/" : std::string()) + random_name(rng, 'f', 40);
                } while (used.contains(to));
                used.insert(to);
                moved[to] = f.path;
                g.path = to;
            }
            after.files.push_back(std::move(g));
        }
        for (int i = 0; i < 8; ++i) {
            std::string path = random_name(rng, 'd', 6) + "/" + random_name(rng, 'f', 60);
            if (!used.insert(path).second) continue;
            after.files.push_back({path, "new " + std::to_string(rng()), next_id++, 0});
        }
        const auto a = base / ("a" + std::to_string(seed));
        const auto b = base / ("b" + std::to_string(seed));
        StoredStates::write_disk_tree(before, a);
        StoredStates::write_disk_tree(after, b);
        const auto expected = diff_rq(a, b);

        StoredStates states;
        auto repo = states.repository();
        const Hash old_sig = states.store(before);
        const Hash new_sig = states.store(after);
        // The fixture reads back what it stored from disk.
        auto reread = StoredStates::read_disk_tree(b, [&](const std::string& path) {
            for (const auto& f : after.files)
                if (f.path == path) return f.id;
            return uint64_t(0);
        });
        EXPECT_EQ(states.store(reread), new_sig) << seed;

        // Channel mode: the files reported are the files that differ.
        auto [tx, rx] = diff::entry_channel();
        auto producer = rt.spawn(channel_diff(root_of(repo, states.load(old_sig)), root_of(repo, states.load(new_sig)),
                                              std::move(tx)));
        auto streamed = rt.run(drain(std::move(rx)));
        auto produced = std::move(producer).wait();
        ASSERT_TRUE(produced.has_value() && produced->has_value()) << seed;
        std::set<std::string> reported;
        for (const auto& c : *streamed)
            if (reports_file(c)) reported.insert(c.path.to_string());
        EXPECT_EQ(reported, expected) << seed;

        // Collect mode: a file moved with its id is one move.
        state::StateSide l{repo, states.load(old_sig)};
        state::StateSide r{repo, states.load(new_sig)};
        auto compared = rt.run(state::State::compare_states(l, r, std::nullopt, 0));
        ASSERT_TRUE(compared.has_value() && compared->has_value()) << seed;
        std::map<std::string, std::string> moves;
        for (const auto& c : **compared)
            if (c.action == FileAction::Move) moves[c.path.to_string()] = c.from_path ? c.from_path->to_string() : "";
        EXPECT_EQ(moves, moved) << seed;
        EXPECT_TRUE(std::is_sorted((*compared)->begin(), (*compared)->end(),
                                   [](const StateChange& x, const StateChange& y) { return x.path < y.path; }));
    }
    std::filesystem::remove_all(base);
}

namespace {

// A tree of many changed directories: enough levels in flight to fill the
// channel several times over.
varn_testing::TreeDescription wide_tree(const std::string& content) {
    varn_testing::TreeDescription t;
    uint64_t id = 1;
    for (int d = 0; d < 40; ++d)
        for (int e = 0; e < 4; ++e)
            for (int f = 0; f < 10; ++f)
                t.files.push_back({"d" + std::to_string(d) + "/e" + std::to_string(e) + "/f" + std::to_string(f),
                                   content, id++, 0});
    return t;
}

}  // namespace

TEST(StateDiffDrop, ADroppedDiffEndsEveryLevel) {
    TestRuntime rt;
    StoredStates states;
    auto repo = states.repository();
    auto os = states.load(states.store(wide_tree("a")));
    auto ns = states.load(states.store(wide_tree("b")));
    auto [tx, rx] = diff::entry_channel();
    auto producer = rt.spawn(channel_diff(root_of(repo, os), root_of(repo, ns), std::move(tx)));
    // The consumer takes nothing: the producers fill the channel and wait.
    varn_testing::wait_until([&] { return rx.len() == diff::kEntryChannelCapacity; });
    producer.abort();
    auto ended = std::move(producer).wait();
    EXPECT_FALSE(ended.has_value());
    // Every level let its sender go: the stream ends after what was sent.
    auto rest = rt.run(drain(std::move(rx)));
    ASSERT_TRUE(rest.has_value());
    EXPECT_GE(rest->size(), diff::kEntryChannelCapacity);
    EXPECT_LT(rest->size(), 1600u);
}

TEST(StateDiffContext, EveryLevelRunsInTheCallersContext) {
    TestRuntime rt;
    StoredStates states;
    varn_testing::TreeDescription before, after;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 3; ++f) {
            const std::string path = "a" + std::to_string(d) + "/b/c" + std::to_string(f);
            before.files.push_back({path, "old", uint64_t(d * 10 + f + 1), 0});
            after.files.push_back({path, "new", uint64_t(d * 10 + f + 1), 0});
        }
    const Hash old_sig = states.store(before);
    const Hash new_sig = states.store(after);
    // Every store read (the states are loaded cold, so each level reads)
    // notes whether the call's context reached it.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto missed = std::make_shared<std::atomic<int>>(0);
    auto repo = std::make_shared<state::StateRepository>(*states.repository());
    auto plain = states.reader();
    repo->reader = [plain, seen, missed](const Address& a, uint64_t max) {
        ++*(varn_base::task_local::get() ? seen : missed);
        return plain(a, max);
    };
    auto os = state::State::read_state_data(repo->reader, old_sig);
    auto ns = state::State::read_state_data(repo->reader, new_sig);
    ASSERT_TRUE(os && ns);
    *missed = 0;
    auto ctx = varn_base::task_local::Value::of(std::make_shared<int>(7));
    auto joined = rt.run(varn_base::task_local::scope(ctx, collect_diff(root_of(repo, *os), root_of(repo, *ns),
                                                                        RepoPath::root(), 0)));
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ((*joined)->size(), 18u);
    EXPECT_GT(seen->load(), 6);
    EXPECT_EQ(missed->load(), 0);
}
