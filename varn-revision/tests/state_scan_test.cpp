// The revision-state half of the working-tree scan: directory steps over a
// real directory with the content check standing in for hashing, entry
// listing, classification, directory creation, scan reports and the delta
// calculation's placement of the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "live_count.hpp"
#include "state_tree_fixture.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/stage/scan_add.hpp"
#include "varn_revision/state/scan_step.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
using state::ChangeSink;
using state::FileAction;
using state::ScanOutcome;
using state::ScanRecord;
using state::State;
using state::StateChange;
using util::RepoPath;
using varn_base::Task;
using varn_testing::TestRuntime;
namespace kind = varn_error_set::kind;

namespace {

void write_file(const std::filesystem::path& p, std::string_view content = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// What the stand-in content check answers for a path: changed, unchanged,
// an error, or a throw (a task that dies).
struct Answers {
    std::map<std::string, int> at;  // 0 unchanged, 1 changed, 2 error, 3 throw
    std::mutex mu;
    std::vector<std::string> asked;
};

Task<std::expected<state::FileCheck, EngineError>> answer(std::shared_ptr<Answers> a, std::string path) {
    int how = 0;
    {
        std::lock_guard lk(a->mu);
        a->asked.push_back(path);
        if (auto it = a->at.find(path); it != a->at.end()) how = it->second;
    }
    if (how == 3) throw std::runtime_error("check blew up");
    if (how == 2) co_return std::unexpected(EngineError::internal("check of " + path + " failed"));
    co_return state::FileCheck{how == 1, {}};
}

// A working tree at `root` whose content check asks `answers`.
state::WorkingTreeHandle answered_tree(const std::filesystem::path& root, std::shared_ptr<Answers> answers) {
    auto files = std::make_shared<state::WorkingFileRepository>(state::WorkingFileRepository{
        root, immutable::ContentTarget{varn_testing::memory_immutable_store(), {}, nullptr}, std::nullopt, {}, {}, false, {}});
    auto tree = state::open_working_tree(files);
    tree->check = [answers](state::WorkingFileRepositoryHandle, node::Node, RepoPath path, uint64_t, uint64_t,
                            bool) { return answer(answers, path.to_string()); };
    return tree;
}

state::LinkMounts no_mounts() { return std::make_shared<const std::vector<state::LinkMount>>(); }
state::LinkPaths no_paths() { return std::make_shared<const std::vector<std::string>>(); }

// Target: root/{a/{x, y (added)}, b, c (staged for deletion), d (added)};
// base: root/{a/{x}, b, c}. On disk: a/x and b.
struct ScanTree {
    MemoryStore store;
    TreeBuilder t;
    uint32_t a, x, y, b, c, d;
    state::StateHandle s, base;
    state::RepositoryHandle repo;
    varn_testing::TempDir dir;
    ScanTree(uint16_t a_flags, uint16_t x_flags) {
        a = t.dir(0, "a", a_flags);
        x = t.file(a, "x", x_flags);
        y = t.file(a, "y", NodeFlags::DirtyAdd);
        b = t.file(0, "b");
        c = t.file(0, "c", NodeFlags::StagedDelete);
        d = t.file(0, "d", NodeFlags::DirtyAdd);
        s = load(store, t.store(store));
        TreeBuilder bt;
        const uint32_t ba = bt.dir(0, "a");
        bt.file(ba, "x");
        bt.file(0, "b");
        bt.file(0, "c");
        base = load(store, bt.store(store));
        repo = state_fixture::repository(store);
        write_file(dir.path() / "a" / "x");
        write_file(dir.path() / "b");
    }
    ScanRecord root_record(uint8_t add_new, state::WorkingTreeHandle tree) const {
        return ScanRecord{{repo, s, RepoPath::root(), 0}, {repo, base, RepoPath::root(), 0}, RepoPath::root(),
                          std::move(tree), no_mounts(), no_paths(), 0, add_new};
    }
    uint16_t flags(uint32_t id) const { return s->node(repo->reader, id)->flags; }
};

std::vector<std::pair<FileAction, std::string>> actions(const std::vector<StateChange>& changes) {
    std::vector<std::pair<FileAction, std::string>> out;
    for (const auto& c : changes) out.emplace_back(c.action, c.path.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ScanStep, VanishedNodesAreReportedDiscardedAndTheirMarksClimbedOff) {
    struct Case {
        uint16_t a_flags, x_flags;
        bool x_changed;
        uint16_t a_after;
    };
    // y and d were added and are gone: their nodes go. Then a loses its
    // marks unless a child is still dirty (x modified on disk); a staged a
    // loses Dirty only.
    for (const Case& k : {Case{NodeFlags::Dirty, 0, false, 0}, Case{0x0018, 0, false, NodeFlags::Staged},
                          Case{NodeFlags::Dirty, NodeFlags::DirtyModify, true, NodeFlags::Dirty}}) {
        TestRuntime rt;
        ScanTree tree(k.a_flags, k.x_flags);
        auto answers = std::make_shared<Answers>();
        if (k.x_changed) answers->at["a/x"] = 1;
        auto r = rt.run(state::scan_path(tree.root_record(1, answered_tree(tree.dir.path(), answers))));
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        // Discarded nodes are not reported; a modified x is, from a's task.
        std::vector<std::pair<FileAction, std::string>> want;
        if (k.x_changed) want.emplace_back(FileAction::Keep, "a/x");
        EXPECT_EQ(actions((*r)->changes), want);
        EXPECT_EQ(tree.flags(tree.d), NodeFlags::Discarded);
        EXPECT_EQ(tree.flags(tree.y), NodeFlags::Discarded);
        EXPECT_EQ(tree.flags(tree.c), NodeFlags::File | NodeFlags::StagedDelete);
        EXPECT_EQ(tree.flags(tree.a), k.a_after) << std::hex << k.a_flags;
        EXPECT_EQ(*State::child_ids(tree.s, tree.repo, tree.a), std::vector<uint32_t>{tree.x});
        EXPECT_TRUE(tree.s->is_modified());
    }

    // Without add_new nothing is discarded or marked: y and d are reported.
    TestRuntime rt;
    ScanTree tree(NodeFlags::Dirty, 0);
    auto r = rt.run(state::scan_path(tree.root_record(0, answered_tree(tree.dir.path(), std::make_shared<Answers>()))));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(actions((*r)->changes), (std::vector<std::pair<FileAction, std::string>>{
                                          {FileAction::Delete, "a/y"}, {FileAction::Delete, "d"}}));
    EXPECT_EQ(tree.flags(tree.d), NodeFlags::File | NodeFlags::DirtyAdd);
    EXPECT_FALSE(tree.s->is_modified());
}

TEST(ScanStep, FailuresAreReportedAfterEveryTaskEnded) {
    struct Case {
        std::map<std::string, int> at;
        std::string error;
    };
    std::vector<Case> cases{
        {{{"a/x", 2}}, "check of a/x failed"},
        {{{"a/x", 3}}, "Task failure"},
        {{{"a/x", 2}, {"b", 2}}, "check of b failed"},  // the directory's own failure wins
    };
    for (const auto& k : cases) {
        TestRuntime rt;
        ScanTree tree(NodeFlags::Dirty, 0);
        auto answers = std::make_shared<Answers>();
        answers->at = k.at;
        auto r = rt.run(state::scan_path(tree.root_record(1, answered_tree(tree.dir.path(), answers))));
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().to_string().starts_with(k.error)) << r->error().to_string();
        // Nothing is discarded after a failure.
        EXPECT_EQ(tree.flags(tree.d), NodeFlags::File | NodeFlags::DirtyAdd);
        std::lock_guard lk(answers->mu);
        EXPECT_NE(std::find(answers->asked.begin(), answers->asked.end(), "a/x"), answers->asked.end());
    }
}

TEST(ScanEntries, ListingsByPosition) {
    ScanTree tree(0, 0);
    auto list = [&](uint32_t id) {
        auto r = state::scan_entries({tree.repo, tree.s, RepoPath::root(), id});
        EXPECT_TRUE(r);
        std::vector<uint32_t> ids;
        for (const auto& e : r->entries) ids.push_back(e.node);
        return ids;
    };
    EXPECT_TRUE(list(node::INVALID).empty());
    EXPECT_EQ(list(tree.b), std::vector<uint32_t>{tree.b});
    EXPECT_EQ(list(0), (std::vector<uint32_t>{tree.a, tree.b, tree.d}));  // c is staged for deletion
}

namespace {

struct Seen {
    uint64_t ms = 0;
    uint64_t size = 0;
    bool skip = false;
    bool changed = false;
};

Task<std::expected<state::FileCheck, EngineError>> seen_check(std::shared_ptr<Seen> seen, uint64_t ms, uint64_t size,
                                                              bool skip) {
    seen->ms = ms;
    seen->size = size;
    seen->skip = skip;
    co_return state::FileCheck{seen->changed, {}};
}

}  // namespace

TEST(ScanEntries, Classification) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    node::Node file{}, dir_node{}, link{};
    file.flags = NodeFlags::File;
    file.address.hash.bytes[0] = 1;
    link.flags = NodeFlags::Link;
    node::Node other_content = file;
    other_content.address.hash.bytes[0] = 2;
    state::DiskEntry disk_file, disk_dir;
    disk_file.size = 10;
    disk_file.modified = {5, 7000000};
    disk_dir.directory = true;

    auto seen = std::make_shared<Seen>();
    auto tree = state::open_working_tree(std::make_shared<state::WorkingFileRepository>(state::WorkingFileRepository{
        dir.path(), immutable::ContentTarget{varn_testing::memory_immutable_store(), {}, nullptr}, std::nullopt, {},
        {}, false, {}}));
    tree->check = [seen](state::WorkingFileRepositoryHandle, node::Node, RepoPath, uint64_t ms, uint64_t size,
                         bool skip) { return seen_check(seen, ms, size, skip); };
    ScanRecord record{{}, {}, RepoPath::root(), tree, no_mounts(), no_paths(), 0, 0};
    using C = stage::EntryChange;
    auto classify = [&](std::optional<node::Node> target, std::optional<node::Node> base, const state::DiskEntry& d) {
        auto r = rt.run(stage::classify_file_entry(record, target, base, d, RepoPath::from_str("p")));
        EXPECT_TRUE(r && *r && **r);
        return ***r;
    };
    EXPECT_EQ(classify(std::nullopt, file, disk_file), C::New);
    EXPECT_EQ(classify(std::nullopt, file, disk_dir), C::New);
    EXPECT_EQ(classify(file, file, disk_dir), C::ChangedFromFile);
    EXPECT_EQ(classify(dir_node, std::nullopt, disk_dir), C::Unchanged);
    EXPECT_EQ(classify(link, std::nullopt, disk_dir), C::Unchanged);
    EXPECT_EQ(classify(link, std::nullopt, disk_file), C::ChangedToFile);
    EXPECT_EQ(classify(dir_node, std::nullopt, disk_file), C::ChangedToFile);
    EXPECT_EQ(classify(file, file, disk_file), C::Unchanged);
    EXPECT_EQ(seen->ms, 5007u);
    EXPECT_EQ(seen->size, 10u);
    EXPECT_FALSE(seen->skip);
    seen->changed = true;
    EXPECT_EQ(classify(file, std::nullopt, disk_file), C::Modified);
    EXPECT_TRUE(seen->skip);  // no base node: the recorded time is not trusted
    classify(file, other_content, disk_file);
    EXPECT_TRUE(seen->skip);  // the base holds other content
    disk_file.modified = {-3, 0};
    classify(file, file, disk_file);
    EXPECT_EQ(seen->ms, 0u);
}

TEST(ScanEntries, DirectoryCreationAlongAPath) {
    ScanTree tree(0, 0);
    const uint32_t docs = tree.t.dir(0, "docs");
    (void)docs;
    MemoryStore store;
    auto s = load(store, tree.t.store(store));
    auto repo = state_fixture::repository(store);

    auto images = state::ensure_directory_path(s, repo, "Docs/Images");
    ASSERT_TRUE(images);
    const node::Node made = *s->node(repo->reader, *images);
    EXPECT_EQ(made.flags, NodeFlags::DirtyAdd);
    EXPECT_EQ(made.parent, docs);  // the existing "docs", found by its lower-cased hash
    EXPECT_EQ(*state::ensure_directory_path(s, repo, "docs/images/"), *images);
    EXPECT_EQ(*state::ensure_directory_path(s, repo, ""), 0u);
    EXPECT_EQ(*state::ensure_directory_path(s, repo, "//"), 0u);
    auto deep = state::ensure_directory_path(s, repo, "n//m/");
    ASSERT_TRUE(deep);
    EXPECT_EQ(*State::node_path(s, repo, *deep), "n/m");

    // Nothing is hung below a file.
    auto used = [&] { return (*s->node_block(repo->reader, 0))->data().used(); };
    const uint32_t before = used();
    auto below_file = state::ensure_directory_path(s, repo, "b/sub");
    ASSERT_FALSE(below_file);
    EXPECT_TRUE(below_file.error().to_string().starts_with("scan add: failed to create entry directory node"));
    EXPECT_EQ(s->node(repo->reader, tree.b)->child, node::INVALID);
    EXPECT_EQ(used(), before);
}

TEST(ScanReports, AddedAndDeletedNodes) {
    TreeBuilder t;
    const uint32_t dir = t.dir(0, "dir");
    const uint32_t fresh = t.file(dir, "fresh", NodeFlags::DirtyAdd);
    const uint32_t plain = t.file(dir, "plain", NodeFlags::Dirty);
    const uint32_t staged = t.file(dir, "staged", NodeFlags::Staged | NodeFlags::DirtyAdd);
    const uint32_t moved = t.file(dir, "moved", NodeFlags::DirtyMove);
    MemoryStore store;
    auto s = load(store, t.store(store));
    auto repo = state_fixture::repository(store);
    std::vector<StateChange> got;
    auto sink = ChangeSink::collect(got);
    std::atomic<uint64_t> added{0};
    auto flags = [&](uint32_t id) { return s->node(repo->reader, id)->flags; };

    ASSERT_TRUE(state::report_added_entry(repo, s, RepoPath::from_str("dir/fresh"), sink, added, fresh));
    EXPECT_FALSE(s->is_modified());  // already marked: no update
    ASSERT_TRUE(state::report_added_entry(repo, s, RepoPath::from_str("dir/plain"), sink, added, plain));
    EXPECT_EQ(flags(plain), NodeFlags::File | NodeFlags::DirtyAdd);
    EXPECT_EQ(flags(dir), NodeFlags::Dirty);
    ASSERT_TRUE(state::report_added_entry(repo, s, RepoPath::from_str("dir/staged"), sink, added, staged));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].flags.bits, ChangeFlags::Dirty);
    EXPECT_EQ(got[2].flags.bits, ChangeFlags::Dirty | ChangeFlags::Staged);
    EXPECT_EQ(got[2].from.node, node::INVALID);
    EXPECT_EQ(got[2].to.node, staged);
    EXPECT_EQ(added.load(), 3u);

    // A moved node is not reported as added; a directory comes with its subtree.
    got.clear();
    ASSERT_TRUE(state::report_added_node(repo, s, RepoPath::from_str("dir/moved"), sink, added, moved,
                                         *s->node(repo->reader, moved), 0));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(added.load(), 3u);
    ASSERT_TRUE(state::report_added_node(repo, s, RepoPath::from_str("dir"), sink, added, dir,
                                         *s->node(repo->reader, dir), 0));
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(added.load(), 4u);

    // Deletions: flags as they are, or first marked deleted.
    got.clear();
    std::vector<std::pair<uint32_t, RepoPath>> removed{{fresh, RepoPath::from_str("dir/fresh")}};
    ASSERT_TRUE(state::report_deleted_entries(std::move(removed), 0, repo, s, sink));
    EXPECT_EQ(flags(fresh), NodeFlags::File | NodeFlags::DirtyAdd);
    removed = {{moved, RepoPath::from_str("dir/moved")}, {fresh, RepoPath::from_str("dir/fresh")}};
    ASSERT_TRUE(state::report_deleted_entries(std::move(removed), 1, repo, s, sink));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(flags(moved), NodeFlags::File | NodeFlags::DirtyDelete);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].action, FileAction::Delete);
    EXPECT_EQ(got[1].from.node, moved);
    EXPECT_EQ(got[1].flags.bits, ChangeFlags::Dirty);
    // A receiver gone: the mark stays, nothing is delivered.
    auto closed = ChangeSink::consumer([](StateChange&&) -> std::expected<void, EngineError> {
        return std::unexpected(ChangeSink::receiver_dropped());
    });
    removed = {{plain, RepoPath::from_str("dir/plain")}};
    auto failed = state::report_deleted_entries(std::move(removed), 1, repo, s, closed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Diff receiver dropped");
    EXPECT_EQ(flags(plain), NodeFlags::File | NodeFlags::DirtyDelete);
}

TEST(ScanDeltas, PlacesTheScanInBothStates) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder linked_tree;
    const uint32_t inner = linked_tree.dir(0, "inner");
    const Hash linked_sig = linked_tree.store(store);
    TreeBuilder t;
    const uint32_t a = t.dir(0, "a");
    const uint32_t l = t.link(a, "l", linked_sig, id16(9));
    const uint32_t f = t.file(0, "f");
    state::LinkEntry entry;
    entry.link_id = id16(9);
    entry.link_node = l;
    const Hash links = store.put(state::encode_link_list(std::span(&entry, 1)));
    auto s = load(store, t.store(store, links));
    auto repo = state_fixture::repository(store, id16(1));
    state::StateSide side{repo, s};

    auto place = [&](const state::StateSide& first, std::optional<RepoPath> path, uint16_t mask, uint8_t add_new) {
        auto placed = state::place_scan(first, side, path, nullptr, nullptr, mask, add_new);
        EXPECT_TRUE(placed);
        return placed ? *placed : std::nullopt;
    };

    // The whole tree: both roots, the second state's link paths.
    auto whole = place(side, std::nullopt, 0, 1);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->target.node, 0u);
    EXPECT_EQ(whole->base.node, 0u);
    EXPECT_EQ(*whole->skip_paths, std::vector<std::string>{"a/l"});
    EXPECT_TRUE(whole->links && whole->links->empty());
    EXPECT_EQ(whole->add_new, 1);

    // A path below a link: the position stands in the linked state.
    auto below = place(side, RepoPath::from_str("a/l/inner"), 0, 0);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->target.node, inner);
    EXPECT_EQ(below->target.repository->context, id16(9));
    EXPECT_EQ(below->target.state->signature(), linked_sig);
    EXPECT_EQ(below->target.path.to_string(), "a/l/inner");

    // A path on neither side: no node, no error.
    auto nowhere = place(side, RepoPath::from_str("nope"), 0, 0);
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->target.node, node::INVALID);
    EXPECT_EQ(nowhere->base.state, s);

    // A path the filter excludes: nothing is scanned, and the scan of it
    // is empty before any disk access (there is no working tree here).
    auto filtered = std::make_shared<state::StateRepository>(*repo);
    auto filter = std::make_shared<filter::Filter>();
    filter->ignore.add_literal_exclusion(RepoPath::from_str("f"));
    filtered->filter = filter;
    state::StateSide filtered_side{filtered, s};
    EXPECT_FALSE(place(filtered_side, RepoPath::from_str("f"), 1, 0));
    auto excluded = rt.run(
        state::working_tree_deltas(filtered_side, side, RepoPath::from_str("f"), nullptr, nullptr, 1, 0));
    ASSERT_TRUE(excluded && *excluded);
    EXPECT_TRUE((*excluded)->changes.empty());
    // Without a working tree any other scan fails before touching a disk.
    auto no_tree = rt.run(state::working_tree_deltas(side, side, std::nullopt, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(no_tree && !*no_tree);
    EXPECT_TRUE(no_tree->error().to_string().ends_with("repository context has no working-tree path"))
        << no_tree->error().to_string();
    (void)f;

    // Unsaved link edits are read, and stay.
    state::LinkEntry edited = entry;
    edited.link_node = a;
    s->put_link_list({edited});
    EXPECT_EQ(*state::link_paths(repo, s), std::vector<std::string>{"a"});
    EXPECT_EQ(*s->take_link_list(repo->reader), std::vector<state::LinkEntry>{edited});
}

namespace {

struct Gate : LiveCount {
    std::shared_ptr<varn_base::sync::Semaphore> open = std::make_shared<varn_base::sync::Semaphore>(0);
};

// Every file check waits at the gate.
Task<std::expected<state::FileCheck, EngineError>> gated_check(std::shared_ptr<Gate> g) {
    g->enter();
    auto permit = co_await g->open->acquire();
    permit->forget();
    g->leave();
    co_return state::FileCheck{};
}

}  // namespace

TEST(ScanStep, SubdirectoryTasksAreCappedPerStep) {
    TestRuntime rt;
    TreeBuilder t;
    varn_testing::TempDir dir;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "d" + std::to_string(i);
        t.file(t.dir(0, name), "f");
        write_file(dir.path() / name / "f");
    }
    MemoryStore store;
    auto s = load(store, t.store(store));
    auto repo = state_fixture::repository(store);
    auto g = std::make_shared<Gate>();
    auto files = std::make_shared<state::WorkingFileRepository>(state::WorkingFileRepository{
        dir.path(), immutable::ContentTarget{varn_testing::memory_immutable_store(), {}, nullptr}, std::nullopt, {}, {}, false, {}});
    auto tree = state::open_working_tree(files);
    tree->check = [g](state::WorkingFileRepositoryHandle, node::Node, RepoPath, uint64_t, uint64_t, bool) {
        return gated_check(g);
    };
    ScanRecord root{{repo, s, RepoPath::root(), 0}, {repo, s, RepoPath::root(), 0}, RepoPath::root(), tree,
                    no_mounts(), no_paths(), 0, 0};
    auto h = rt.spawn(state::scan_path(root));
    varn_testing::wait_until([&] { return g->started.load() == state::kChildTaskLimit; });
    g->open->add_permits(150);
    auto r = std::move(h).wait();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(g->started.load(), 150u);
    EXPECT_LE(g->max_live.load(), state::kChildTaskLimit);
    EXPECT_EQ((*r)->counters[2], 150u);  // every file unchanged, merged from its task
}

// A link node over a real directory on disk: the directory is scanned
// against the linked state, and link mounts take new directories there.
TEST(ScanStep, LinkedRepositoriesAreScannedAgainstTheirStates) {
    TestRuntime rt;
    MemoryStore store;
    TreeBuilder linked_tree;
    const uint32_t inner = linked_tree.file(0, "x");
    const Hash linked_sig = linked_tree.store(store);
    TreeBuilder t;
    t.link(0, "l", linked_sig, id16(9));
    auto s = load(store, t.store(store));
    auto repo = state_fixture::repository(store, id16(1));
    varn_testing::TempDir dir;
    write_file(dir.path() / "l" / "x");
    write_file(dir.path() / "l" / "y");
    write_file(dir.path() / "m" / "x");
    auto answers = std::make_shared<Answers>();
    // "m" is a link mount: scanned against the linked state, not added.
    auto linked_repo = state::StateRepository::for_context(repo, id16(9));
    auto linked = State::read_state_data(linked_repo->reader, linked_sig);
    ASSERT_TRUE(linked);
    auto mounts = std::make_shared<const std::vector<state::LinkMount>>(
        std::vector<state::LinkMount>{{"m", linked_repo, *linked, 0}});
    ScanRecord record{{repo, s, RepoPath::root(), 0}, {repo, s, RepoPath::root(), 0}, RepoPath::root(),
                      answered_tree(dir.path(), answers), mounts, no_paths(), 0, 1};
    auto r = rt.run(state::scan_path(record));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
    EXPECT_EQ(actions((*r)->changes), (std::vector<std::pair<FileAction, std::string>>{{FileAction::Add, "l/y"}}));
    EXPECT_EQ((*r)->counters[2], 2u);  // l/x and m/x, each against the linked x
    std::sort(answers->asked.begin(), answers->asked.end());
    EXPECT_EQ(answers->asked, (std::vector<std::string>{"l/x", "m/x"}));
    EXPECT_EQ(*State::child_ids(s, repo, 0), std::vector<uint32_t>{1u});  // no node made for "m"
    (void)inner;
}
