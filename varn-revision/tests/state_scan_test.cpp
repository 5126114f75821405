// The revision-state half of the working-tree scan: directory steps with a
// scripted directory comparison standing in for the disk, entry listing,
// classification, directory creation, scan reports and the delta
// calculation's placement of the scan.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "live_count.hpp"
#include "state_tree_fixture.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/state/scan_step.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
using state::ChangeSink;
using state::FileAction;
using state::ScanOutcome;
using state::ScanRecord;
using state::ScanServices;
using state::ScanStepData;
using state::State;
using state::StateChange;
using util::RepoPath;
using varn_base::Task;
using varn_testing::TestRuntime;
namespace kind = varn_error_set::kind;

namespace {

struct DiskEntry {
    std::string name;
    bool dir = false;
};

// The working tree as the scripted comparison sees it, and what the
// per-path scan should do at a path instead of scanning it.
struct Disk {
    std::map<std::string, std::vector<DiskEntry>> listing;
    std::map<std::string, int> fail_at;  // 1: its own error, 2: a panic
    std::string compare_fails_at = "<none>";
    std::mutex mu;
    std::vector<std::string> scanned;
};

// Matches the disk entries against the target entries, starts a task per
// subdirectory, and reports and (when applying) discards the target
// entries missing on disk.
Task<std::expected<void, EngineError>> scripted_compare(std::shared_ptr<Disk> disk, ScanRecord record,
                                                        ScanStepData& data) {
    const auto& target = data.target_entries();
    for (const auto& e : disk->listing[record.working_path.to_string()]) {
        auto found = data.match_target(node_name_hash(e.name));
        if (!found || !e.dir) continue;
        auto base = data.find_base(node_name_hash(e.name));
        const RepoPath path = RepoPath::join(record.target.path, e.name);
        ScanRecord child{{target.repository, target.state, path, found->node},
                         {data.base_entries().repository, data.base_entries().state, path,
                          base ? base->node : node::INVALID},
                         RepoPath::join(record.working_path, e.name),
                         record.caller,
                         record.link_paths,
                         record.filter_mask,
                         record.apply};
        co_await data.spawn_subdirectory(std::move(child), state::SubdirectoryTask::CapturedLinks);
    }
    for (const auto& gone : data.unmatched_targets()) {
        auto name = State::node_name(target.state, target.repository, gone.node);
        if (!name) co_return std::unexpected(std::move(name.error()));
        auto reported = state::report_deleted_node(target.repository, target.state, gone.node,
                                                   RepoPath::join(record.target.path, *name), data.sink());
        if (!reported) co_return std::unexpected(std::move(reported.error()));
        if (record.apply) data.discard_later(gone.node);
    }
    if (record.working_path.to_string() == disk->compare_fails_at)
        co_return std::unexpected(EngineError::internal("comparison failed"));
    co_return std::expected<void, EngineError>{};
}

Task<ScanOutcome> scripted_scan(std::shared_ptr<Disk> disk, std::weak_ptr<const ScanServices> services,
                                ScanRecord record) {
    const std::string at = record.working_path.to_string();
    {
        std::lock_guard lk(disk->mu);
        disk->scanned.push_back(at);
    }
    if (auto f = disk->fail_at.find(at); f != disk->fail_at.end()) {
        if (f->second == 2) throw std::runtime_error("scan blew up");
        co_return std::unexpected(EngineError::internal("scan of " + at + " failed"));
    }
    co_return co_await state::scan_step(std::move(record), services.lock());
}

std::shared_ptr<ScanServices> scripted(std::shared_ptr<Disk> disk) {
    auto s = std::make_shared<ScanServices>();
    std::weak_ptr<const ScanServices> weak = s;
    s->compare_directory = [disk](const ScanRecord& r, ScanStepData& d) { return scripted_compare(disk, r, d); };
    s->scan_path = [disk, weak](ScanRecord r) { return scripted_scan(disk, weak, std::move(r)); };
    return s;
}

// root/{a/{x, y}, b, c (staged for deletion), d}
struct ScanTree {
    MemoryStore store;
    TreeBuilder t;
    uint32_t a, x, y, b, c, d;
    state::StateHandle s;
    state::RepositoryHandle repo;
    ScanTree(uint16_t a_flags, uint16_t x_flags) {
        a = t.dir(0, "a", a_flags);
        x = t.file(a, "x", x_flags);
        y = t.file(a, "y", NodeFlags::DirtyAdd);
        b = t.file(0, "b");
        c = t.file(0, "c", NodeFlags::StagedDelete);
        d = t.file(0, "d");
        s = load(store, t.store(store));
        repo = state_fixture::repository(store);
    }
    ScanRecord root_record(uint8_t apply) const {
        return ScanRecord{{repo, s, RepoPath::root(), 0}, {repo, s, RepoPath::root(), 0}, RepoPath::root(), nullptr,
                          std::make_shared<const std::vector<std::string>>(), 0, apply};
    }
    uint16_t flags(uint32_t id) const { return s->node(repo->reader, id)->flags; }
};

std::shared_ptr<Disk> disk_without_y_and_d() {
    auto disk = std::make_shared<Disk>();
    disk->listing[""] = {{"a", true}, {"b", false}};
    disk->listing["a"] = {{"x", false}};
    return disk;
}

}  // namespace

TEST(ScanStep, VanishedNodesAreReportedDiscardedAndTheirMarksClimbedOff) {
    struct Case {
        uint16_t a_flags, x_flags, a_after;
    };
    // After y goes: a loses its marks unless another child is still dirty;
    // a staged a loses Dirty only.
    for (const Case& k : {Case{NodeFlags::Dirty, 0, 0}, Case{0x0018, 0, NodeFlags::Staged},
                          Case{NodeFlags::Dirty, NodeFlags::DirtyModify, NodeFlags::Dirty}}) {
        TestRuntime rt;
        ScanTree tree(k.a_flags, k.x_flags);
        auto disk = disk_without_y_and_d();
        auto services = scripted(disk);
        auto r = rt.run(state::scan_step(tree.root_record(1), services));
        ASSERT_TRUE(r && *r);
        // The root step's own reports: d is gone; c is staged for deletion
        // and never listed; a's report stays in a's task.
        ASSERT_EQ((*r)->changes.size(), 1u);
        EXPECT_EQ((*r)->changes[0].action, FileAction::Delete);
        EXPECT_EQ((*r)->changes[0].path.to_string(), "d");
        EXPECT_EQ(tree.flags(tree.d), NodeFlags::Discarded);
        EXPECT_EQ(tree.flags(tree.y), NodeFlags::Discarded);
        EXPECT_EQ(tree.flags(tree.c), NodeFlags::File | NodeFlags::StagedDelete);
        EXPECT_EQ(tree.flags(tree.a), k.a_after) << std::hex << k.a_flags;
        EXPECT_EQ(*State::child_ids(tree.s, tree.repo, tree.a), std::vector<uint32_t>{tree.x});
        EXPECT_TRUE(tree.s->is_modified());
    }

    // Without the apply option nothing is discarded.
    TestRuntime rt;
    ScanTree tree(NodeFlags::Dirty, 0);
    auto r = rt.run(state::scan_step(tree.root_record(0), scripted(disk_without_y_and_d())));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(tree.flags(tree.d), NodeFlags::File);
    EXPECT_FALSE(tree.s->is_modified());
}

TEST(ScanStep, FailuresAreReportedAfterEveryTaskEnded) {
    struct Case {
        std::map<std::string, int> fail_at;
        std::string compare_fails_at;
        std::string error;
    };
    std::vector<Case> cases{
        {{{"a", 1}}, "<none>", "scan of a failed"},
        {{{"a", 2}}, "<none>", "Task failure"},
        {{{"a", 1}}, "", "comparison failed"},  // the comparison's failure wins
    };
    for (const auto& k : cases) {
        TestRuntime rt;
        ScanTree tree(NodeFlags::Dirty, 0);
        auto disk = disk_without_y_and_d();
        disk->listing[""].push_back({"c", true});  // not listed: no task
        disk->fail_at = k.fail_at;
        disk->compare_fails_at = k.compare_fails_at;
        auto r = rt.run(state::scan_step(tree.root_record(1), scripted(disk)));
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().to_string().starts_with(k.error)) << r->error().to_string();
        // Nothing is discarded after a failure.
        EXPECT_EQ(tree.flags(tree.d), NodeFlags::File);
        EXPECT_EQ(disk->scanned, std::vector<std::string>{"a"});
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

TEST(ScanEntries, Classification) {
    node::Node file{}, dir{}, link{};
    file.flags = NodeFlags::File;
    file.address.hash.bytes[0] = 1;
    link.flags = NodeFlags::Link;
    node::Node other_content = file;
    other_content.address.hash.bytes[0] = 2;
    FsMetadata disk_file, disk_dir, disk_link;
    disk_file.kind = FileKind::File;
    disk_file.size = 10;
    disk_file.modified = {5, 7000000};
    disk_dir.kind = FileKind::Directory;
    disk_link.kind = FileKind::Symlink;

    struct Seen {
        uint64_t ms = 0;
        bool skip = false;
    } seen;
    bool changed = false;
    state::WorkingFileCheck check = [&](const state::RepositoryHandle&, const node::Node&, const RepoPath&,
                                        uint64_t ms, uint64_t size, bool skip) -> std::expected<bool, EngineError> {
        seen = {ms, skip};
        EXPECT_EQ(size, 10u);
        return changed;
    };
    using S = state::EntryStatus;
    auto classify = [&](std::optional<node::Node> target, std::optional<node::Node> base, const FsMetadata& d) {
        return *state::classify_entry(target, base, d, nullptr, RepoPath::from_str("p"), check);
    };
    EXPECT_EQ(classify(std::nullopt, file, disk_file), S::Untracked);
    EXPECT_EQ(classify(file, file, disk_link), S::DirectoryReplacesFile);
    EXPECT_EQ(classify(dir, std::nullopt, disk_dir), S::Unchanged);
    EXPECT_EQ(classify(link, std::nullopt, disk_link), S::Unchanged);
    EXPECT_EQ(classify(link, std::nullopt, disk_file), S::FileReplacesDirectory);
    EXPECT_EQ(classify(file, file, disk_file), S::Unchanged);
    EXPECT_EQ(seen.ms, 5007u);
    EXPECT_FALSE(seen.skip);
    changed = true;
    EXPECT_EQ(classify(file, std::nullopt, disk_file), S::Modified);
    EXPECT_TRUE(seen.skip);  // no base node: the recorded time is not trusted
    classify(file, other_content, disk_file);
    EXPECT_TRUE(seen.skip);  // the base holds other content
    disk_file.modified = {-3, 0};
    classify(file, file, disk_file);
    EXPECT_EQ(seen.ms, 0u);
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

namespace {

Task<ScanOutcome> recording_scan(std::shared_ptr<std::vector<ScanRecord>> seen, ScanRecord record) {
    seen->push_back(record);
    co_return state::ScanResult{};
}

}  // namespace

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

    auto seen = std::make_shared<std::vector<ScanRecord>>();
    auto services = std::make_shared<ScanServices>();
    services->scan_path = [seen](ScanRecord r) { return recording_scan(seen, std::move(r)); };

    // The whole tree: both roots, the second state's link paths.
    ASSERT_TRUE(rt.run(state::working_tree_deltas(side, side, std::nullopt, nullptr, 0, 1, services)));
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].target.node, 0u);
    EXPECT_EQ((*seen)[0].base.node, 0u);
    EXPECT_EQ(*(*seen)[0].link_paths, std::vector<std::string>{"a/l"});
    EXPECT_EQ((*seen)[0].apply, 1);

    // A path below a link: the position stands in the linked state.
    ASSERT_TRUE(rt.run(
        state::working_tree_deltas(side, side, RepoPath::from_str("a/l/inner"), nullptr, 0, 0, services)));
    const ScanRecord& below = (*seen)[1];
    EXPECT_EQ(below.target.node, inner);
    EXPECT_EQ(below.target.repository->context, id16(9));
    EXPECT_EQ(below.target.state->signature(), linked_sig);
    EXPECT_EQ(below.target.path.to_string(), "a/l/inner");

    // A path on neither side: no node, no error.
    ASSERT_TRUE(rt.run(state::working_tree_deltas(side, side, RepoPath::from_str("nope"), nullptr, 0, 0, services)));
    EXPECT_EQ((*seen)[2].target.node, node::INVALID);
    EXPECT_EQ((*seen)[2].base.state, s);

    // A path the filter excludes: nothing is scanned.
    auto filtered = std::make_shared<state::StateRepository>(*repo);
    auto filter = std::make_shared<filter::Filter>();
    filter->ignore.add_literal_exclusion(RepoPath::from_str("f"));
    filtered->filter = filter;
    state::StateSide filtered_side{filtered, s};
    auto excluded = rt.run(
        state::working_tree_deltas(filtered_side, side, RepoPath::from_str("f"), nullptr, 1, 0, services));
    ASSERT_TRUE(excluded && *excluded);
    EXPECT_TRUE((*excluded)->changes.empty());
    EXPECT_EQ(seen->size(), 3u);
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

// The root is stepped; every subdirectory waits at the gate and ends empty.
Task<ScanOutcome> gated_scan(std::shared_ptr<Gate> g, std::weak_ptr<const ScanServices> services,
                             ScanRecord record) {
    if (record.working_path.as_str().empty()) co_return co_await state::scan_step(std::move(record), services.lock());
    g->enter();
    auto permit = co_await g->open->acquire();
    permit->forget();
    g->leave();
    co_return state::ScanResult{};
}

}  // namespace

TEST(ScanStep, SubdirectoryTasksAreCappedPerStep) {
    TestRuntime rt;
    TreeBuilder t;
    auto disk = std::make_shared<Disk>();
    for (int i = 0; i < 150; ++i) {
        t.dir(0, "d" + std::to_string(i));
        disk->listing[""].push_back({"d" + std::to_string(i), true});
    }
    MemoryStore store;
    auto s = load(store, t.store(store));
    auto repo = state_fixture::repository(store);
    auto g = std::make_shared<Gate>();
    auto services = std::make_shared<ScanServices>();
    std::weak_ptr<const ScanServices> weak = services;
    services->compare_directory = [disk](const ScanRecord& r, ScanStepData& d) { return scripted_compare(disk, r, d); };
    services->scan_path = [g, weak](ScanRecord r) { return gated_scan(g, weak, std::move(r)); };
    ScanRecord root{{repo, s, RepoPath::root(), 0}, {repo, s, RepoPath::root(), 0}, RepoPath::root(), nullptr,
                    std::make_shared<const std::vector<std::string>>(), 0, 0};
    auto h = rt.spawn(services->scan_path(root));
    varn_testing::wait_until([&] { return g->started.load() == state::kChildTaskLimit; });
    g->open->add_permits(150);
    auto r = std::move(h).wait();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(g->started.load(), 150u);
    EXPECT_LE(g->max_live.load(), state::kChildTaskLimit);
}
