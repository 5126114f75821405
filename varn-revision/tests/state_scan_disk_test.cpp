// The working-tree scan over real directories with the real content check:
// a tree of every kind of change (report-only and adding), hostile entries
// (links out of the tree, FIFOs, the engine folder, names the state cannot
// hold, case variants), recorded file times, files gone again, and
// overlapping scans of one state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <tuple>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/scan_step.hpp"
#include "varn_testing/counting_mutable_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_testing/stored_states.hpp"

using namespace varn_revision;
using state::FileAction;
using state::ScanRecord;
using state::State;
using util::RepoPath;
using varn_testing::DescribedFile;
using varn_testing::StoredStates;
using varn_testing::TestRuntime;
using varn_testing::TreeDescription;
namespace fs = std::filesystem;

namespace {

using Row = std::tuple<FileAction, std::string, std::string>;  // action, path, moved-from path

std::vector<Row> rows(const std::vector<state::StateChange>& changes) {
    std::vector<Row> out;
    for (const auto& c : changes)
        out.emplace_back(c.action, c.path.to_string(), c.from_path ? c.from_path->to_string() : std::string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Row> sorted(std::vector<Row> r) {
    std::sort(r.begin(), r.end());
    return r;
}

void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void set_mtime(const fs::path& p, int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A working copy on disk with a target and a base state read from one
// stored state, the real content check and file-time records in memory.
struct Scan {
    TestRuntime rt;
    varn_testing::TempDir dir;
    fs::path root = dir.path() / "work";
    StoredStates stored;
    state::RepositoryHandle repo = stored.repository();
    state::StateHandle target, base;
    std::shared_ptr<varn_testing::CountingMutableStore> records =
        std::make_shared<varn_testing::CountingMutableStore>();
    std::shared_ptr<state::WorkingFileRepository> files =
        std::make_shared<state::WorkingFileRepository>(state::WorkingFileRepository{
            root, immutable::ContentTarget{varn_testing::memory_immutable_store(), {}, nullptr}, std::nullopt, {}, {}, false, {}});
    uint64_t now_ms = uint64_t(4'000'000'000'000);

    explicit Scan(const TreeDescription& tree) {
        StoredStates::write_disk_tree(tree, root);
        const auto signature = stored.store(tree);
        target = stored.load(signature);
        base = stored.load(signature);
        files->mutable_store = MutableHandle(records);
        files->records_file_mtimes = true;
        files->now_ms = [this] { return now_ms; };
    }
    ScanRecord record(uint8_t add_new, const std::string& path = "") {
        auto placed = state::place_scan({repo, target}, {repo, base},
                                        path.empty() ? std::nullopt : std::optional(RepoPath::from_str(path)),
                                        state::open_working_tree(files), nullptr, 0, add_new);
        EXPECT_TRUE(placed && *placed);
        return **placed;
    }
    state::ScanOutcome scan(uint8_t add_new, const std::string& path = "") {
        auto r = rt.run(state::scan_path(record(add_new, path)));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    std::optional<node::Node> node(const std::string& path) {
        auto ref = State::resolve_path(target, repo, path);
        if (!ref) return std::nullopt;
        auto n = target->node(repo->reader, ref->node);
        if (!n) return std::nullopt;
        return *n;
    }
};

// Every kind of change in one tree.
TreeDescription rich_tree() {
    TreeDescription t;
    t.files = {{"readme.md", "hello", 1},   {"Docs/Guide.txt", "guide", 2}, {"touch.txt", "same", 3},
               {"old/deep/f1", "x", 4},     {"old/f2", "y", 5},            {"keep/k", "k", 6},
               {"f2d", "file", 7},          {"d2f/inner", "i", 8}};
    return t;
}

void change_rich_tree(const fs::path& root) {
    put(root / "readme.md", "jello");  // same size, other content
    fs::rename(root / "Docs" / "Guide.txt", root / "Docs" / "guide.txt");
    set_mtime(root / "touch.txt", 1'900'000'000);
    fs::remove_all(root / "old");
    fs::remove(root / "f2d");
    put(root / "f2d" / "inner.txt", "now a directory");
    fs::remove_all(root / "d2f");
    put(root / "d2f", "now a file");
    put(root / "new" / "a" / "b.txt", "b");
    put(root / "new" / "c.txt", "c");
    put(root / "root_new.txt", "r");
}

const std::vector<Row> kRichChanges = sorted({
    {FileAction::Keep, "readme.md", ""},
    {FileAction::Move, "Docs/guide.txt", "Docs/Guide.txt"},
    {FileAction::Delete, "old", ""},
    {FileAction::Delete, "old/deep", ""},
    {FileAction::Delete, "old/deep/f1", ""},
    {FileAction::Delete, "old/f2", ""},
    {FileAction::Delete, "f2d", ""},
    {FileAction::Add, "f2d", ""},
    {FileAction::Delete, "d2f", ""},
    {FileAction::Delete, "d2f/inner", ""},
    {FileAction::Add, "d2f", ""},
    {FileAction::Add, "new", ""},
    {FileAction::Add, "new/a", ""},
    {FileAction::Add, "new/a/b.txt", ""},
    {FileAction::Add, "new/c.txt", ""},
    {FileAction::Add, "root_new.txt", ""},
});

}  // namespace

TEST(WorkingTreeScan, EveryKindOfChangeReportOnly) {
    Scan s(rich_tree());
    change_rich_tree(s.root);
    auto r = s.scan(0);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(rows(r->changes), kRichChanges);
    // Added: 3 new files and 2 new directories; unchanged: touch.txt and
    // keep/k; modified or moved: readme.md and the case rename.
    EXPECT_EQ(r->counters, (std::array<uint64_t, 4>{5, 0, 2, 2}));
    EXPECT_FALSE(s.target->is_modified());
    EXPECT_FALSE(s.node("new"));
}

TEST(WorkingTreeScan, EveryKindOfChangeAdding) {
    Scan s(rich_tree());
    change_rich_tree(s.root);
    auto r = s.scan(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(rows(r->changes), kRichChanges);
    EXPECT_EQ(r->counters, (std::array<uint64_t, 4>{5, 0, 2, 2}));

    EXPECT_EQ(s.node("readme.md")->flags, NodeFlags::File | NodeFlags::DirtyModify);
    for (const char* gone : {"old", "old/deep", "old/deep/f1", "old/f2"})
        EXPECT_EQ(s.node(gone)->flags & NodeFlags::DirtyBits, NodeFlags::DirtyDelete) << gone;
    EXPECT_EQ(s.node("new")->flags, NodeFlags::DirtyAdd);
    EXPECT_EQ(s.node("new/a")->flags, NodeFlags::DirtyAdd);
    EXPECT_EQ(s.node("new/a/b.txt")->flags, NodeFlags::File | NodeFlags::DirtyAdd);
    EXPECT_EQ(s.node("root_new.txt")->flags, NodeFlags::File | NodeFlags::DirtyAdd);
    // A kind change is reported and left for staging to settle.
    EXPECT_EQ(s.node("f2d")->flags, NodeFlags::File);
    EXPECT_EQ(s.node("keep/k")->flags, NodeFlags::File);
    EXPECT_EQ(s.node("keep")->flags & NodeFlags::Dirty, 0);
    EXPECT_TRUE(s.target->is_modified());

    // A second adding scan makes no second node for anything.
    const auto before = *State::child_ids(s.target, s.repo, 0);
    auto again = s.scan(1);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*State::child_ids(s.target, s.repo, 0), before);
    EXPECT_EQ(State::child_ids(s.target, s.repo, State::resolve_path(s.target, s.repo, "new")->node)->size(), 2u);

    // A file added by the scan and gone again loses its node.
    const uint32_t added = State::resolve_path(s.target, s.repo, "root_new.txt")->node;
    fs::remove(s.root / "root_new.txt");
    auto third = s.scan(1);
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_EQ(s.target->node(s.repo->reader, added)->flags, NodeFlags::Discarded);
    for (const auto& row : rows(third->changes)) EXPECT_NE(std::get<1>(row), "root_new.txt");
}

TEST(WorkingTreeScan, ScanOfOnePath) {
    Scan s(rich_tree());
    change_rich_tree(s.root);
    struct Case {
        std::string path;
        std::vector<Row> want;
    };
    const std::vector<Case> cases{
        {"readme.md", {{FileAction::Keep, "readme.md", ""}}},
        {"README.MD", {{FileAction::Keep, "readme.md", ""}}},  // typed in another case: the disk's spelling
        {"touch.txt", {}},
        {"old", sorted({{FileAction::Delete, "old", ""},
                        {FileAction::Delete, "old/deep", ""},
                        {FileAction::Delete, "old/deep/f1", ""},
                        {FileAction::Delete, "old/f2", ""}})},
        {"new", sorted({{FileAction::Add, "new/a", ""},
                        {FileAction::Add, "new/a/b.txt", ""},
                        {FileAction::Add, "new/c.txt", ""}})},
        {"nowhere", {}},
    };
    for (const auto& k : cases) {
        auto r = s.scan(0, k.path);
        ASSERT_TRUE(r) << k.path << ": " << r.error().to_string();
        EXPECT_EQ(rows(r->changes), k.want) << k.path;
    }
    // Adding at a new path below new directories creates the chain first.
    auto deep = s.scan(1, "new/a/b.txt");
    ASSERT_TRUE(deep) << deep.error().to_string();
    EXPECT_EQ(rows(deep->changes), (std::vector<Row>{{FileAction::Add, "new/a/b.txt", ""}}));
    EXPECT_EQ(s.node("new/a")->flags, NodeFlags::DirtyAdd);
    EXPECT_EQ(s.node("new/a/b.txt")->flags, NodeFlags::File | NodeFlags::DirtyAdd);
}

TEST(WorkingTreeScan, RecordedTimesSpareTheSecondReadButNotWhileRacy) {
    TreeDescription t;
    for (int i = 0; i < 5; ++i) t.files.push_back({"d/f" + std::to_string(i), "content " + std::to_string(i), 10u + i});
    Scan s(t);
    for (int i = 0; i < 5; ++i) set_mtime(s.root / "d" / ("f" + std::to_string(i)), 1'700'000'000);
    const uint64_t mtime_ms = uint64_t(1'700'000'000) * 1000;

    // Written less than two seconds before now: hashed, not recorded.
    s.now_ms = mtime_ms + 1999;
    auto first = s.scan(0);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->counters[2], 5u);
    EXPECT_EQ(s.records->stores, 0);

    // Settled: hashed once more and recorded.
    s.now_ms = mtime_ms + 2000;
    ASSERT_TRUE(s.scan(0));
    EXPECT_EQ(s.records->stores, 5);

    // Recorded: the next scan ends at the time test, with no hashing (a
    // hash match would record again).
    auto third = s.scan(0);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->counters[2], 5u);
    EXPECT_EQ(s.records->stores, 5);

    // Other content of the same size under a new time is read again.
    put(s.root / "d" / "f0", "CONTENT 0");
    set_mtime(s.root / "d" / "f0", 1'700'000'001);
    auto fourth = s.scan(0);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(rows(fourth->changes), (std::vector<Row>{{FileAction::Keep, "d/f0", ""}}));
}

TEST(WorkingTreeScan, HostileEntriesAreNeverFollowedNorOpened) {
    varn_testing::TempDir outside;
    put(outside.path() / "secret", "private key");
    TreeDescription t;
    t.files = {{"was_file", "w", 1}, {"a", "lower", 2}, {"keep.txt", "keep", 3}};
    Scan s(t);
    fs::create_directory_symlink(".", s.root / "loop");
    fs::create_directory_symlink("..", s.root / "up");
    fs::create_directory_symlink(outside.path(), s.root / "out");
    fs::create_symlink("nowhere", s.root / "dangling");
    ASSERT_EQ(::mkfifo((s.root / "fifo").c_str(), 0600), 0);
    fs::remove(s.root / "was_file");
    fs::create_symlink(outside.path() / "secret", s.root / "was_file");  // a node over a link now
    put(s.root / ".varn" / "inside", "engine");
    put(s.root / ".VARN" / "inside", "not the engine's");
    put(s.root / "bad\xff", "bad name");
    put(s.root / "back\\slash", "bad name");
    put(s.root / "A", "upper");  // "a" is stored: the stored spelling pairs
    put(s.root / "N", "n1");
    put(s.root / "n", "n2");  // neither stored: the lowest in byte order ("N") is added
    state_fixture::LogCapture log;

    auto r = s.scan(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(rows(r->changes), sorted({{FileAction::Delete, "was_file", ""},
                                        {FileAction::Add, ".VARN", ""},
                                        {FileAction::Add, ".VARN/inside", ""},
                                        {FileAction::Add, "N", ""}}));
    EXPECT_EQ(s.node("was_file")->flags, NodeFlags::File | NodeFlags::DirtyDelete);
    for (const char* never : {"loop", "up", "out", "dangling", "fifo"}) EXPECT_FALSE(s.node(never)) << never;
    EXPECT_EQ(s.node("a")->flags, NodeFlags::File);  // unchanged: "a" on disk pairs
    EXPECT_EQ(*State::node_name(s.target, s.repo, State::resolve_path(s.target, s.repo, ".varn")->node), ".VARN");

    std::vector<std::string> warnings;
    for (const auto& [level, line] : log.lines())
        if (level == varn_base::log::kWarn) warnings.push_back(line);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "varn_revision::state: Skipping working-tree entry A that differs only in case from a",
                            "varn_revision::state: Skipping working-tree entry n that differs only in case from N",
                            "varn_revision::state: Skipping working-tree entry with invalid name: back\\slash",
                            "varn_revision::state: Skipping working-tree entry with invalid name: bad\xEF\xBF\xBD",
                        }));
    EXPECT_EQ(s.node("N")->flags, NodeFlags::File | NodeFlags::DirtyAdd);

    // A top path through a link is missing; a link at the top is missing.
    for (const char* top : {"out", "out/secret", "loop/keep.txt", "fifo"}) {
        auto one = s.scan(0, top);
        ASSERT_TRUE(one) << top;
        EXPECT_TRUE(one->changes.empty()) << top;
    }
}

TEST(WorkingTreeScan, AFileGoneBetweenListingAndReadingIsAbsent) {
    TreeDescription t;
    t.files = {{"stays", "s", 1}, {"goes", "g", 2}};
    Scan s(t);
    put(s.root / "stays", "S");  // same size: read
    put(s.root / "goes", "G");
    auto tree = state::open_working_tree(s.files);
    auto real = tree->check;
    const fs::path root = s.root;
    // The check of "goes" finds the file deleted under it.
    tree->check = [real, root](state::WorkingFileRepositoryHandle r, node::Node n, RepoPath p, uint64_t ms,
                               uint64_t size, bool skip) {
        if (p.to_string() == "goes") fs::remove(root / "goes");
        return real(std::move(r), n, std::move(p), ms, size, skip);
    };
    auto record = s.record(0);
    record.tree = tree;
    auto r = s.rt.run(state::scan_path(record));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
    EXPECT_EQ(rows((*r)->changes),
              sorted({{FileAction::Keep, "stays", ""}, {FileAction::Delete, "goes", ""}}));
}

TEST(WorkingTreeScan, AFolderSwappedForALinkWhileScannedIsNeverRead) {
    varn_testing::TempDir outside;
    put(outside.path() / "f", "OUTSIDE");  // the same size as the stored content
    TreeDescription t;
    t.files = {{"sub/f", "inside!", 1}};
    Scan s(t);
    put(s.root / "sub" / "f", "INSIDE!");  // same size: the content is read
    auto tree = state::open_working_tree(s.files);
    auto real = tree->check;
    const fs::path root = s.root, away = outside.path();
    // Just before the file is read, its folder becomes a link out of the tree.
    tree->check = [real, root, away](state::WorkingFileRepositoryHandle r, node::Node n, RepoPath p, uint64_t ms,
                                     uint64_t size, bool skip) {
        fs::remove_all(root / "sub");
        fs::create_directory_symlink(away, root / "sub");
        return real(std::move(r), n, std::move(p), ms, size, skip);
    };
    auto record = s.record(0);
    record.tree = tree;
    auto r = s.rt.run(state::scan_path(record));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
    // The file is absent now (never compared with the outside file).
    EXPECT_EQ(rows((*r)->changes), (std::vector<Row>{{FileAction::Delete, "sub/f", ""}}));
}

TEST(WorkingTreeScan, OverlappingScansCreateEachNodeOnce) {
    TreeDescription t;
    t.files = {{"old/f", "f", 1}};
    Scan s(t);
    for (int d = 0; d < 8; ++d)
        for (int f = 0; f < 8; ++f)
            put(s.root / ("n" + std::to_string(d)) / ("sub" + std::to_string(f % 2)) / ("f" + std::to_string(f)), "x");
    std::vector<varn_base::runtime::JoinHandle<state::ScanOutcome>> running;
    for (int i = 0; i < 6; ++i) running.push_back(s.rt.spawn(state::scan_path(s.record(1))));
    for (auto& h : running) {
        auto r = std::move(h).wait();
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
    }
    // One node per path.
    std::function<void(uint32_t, const std::string&)> check = [&](uint32_t id, const std::string& path) {
        auto children = State::child_ids(s.target, s.repo, id);
        ASSERT_TRUE(children);
        std::set<std::string> names;
        for (uint32_t c : *children) {
            const std::string name = *State::node_name(s.target, s.repo, c);
            EXPECT_TRUE(names.insert(name).second) << path << "/" << name;
            check(c, path + "/" + name);
        }
    };
    check(0, "");
    EXPECT_EQ(State::child_ids(s.target, s.repo, 0)->size(), 9u);
    // Every node carrying a change has Dirty on every ancestor.
    std::function<void(uint32_t, bool)> marks = [&](uint32_t id, bool dirty) {
        const auto children = State::child_ids(s.target, s.repo, id);
        ASSERT_TRUE(children);
        for (uint32_t c : *children) {
            const auto n = *s.target->node(s.repo->reader, c);
            if (n.flags & NodeFlags::ActionBits) {
                EXPECT_TRUE(dirty) << "above node " << c;
            }
            marks(c, (n.flags & NodeFlags::Dirty) != 0);
        }
    };
    marks(0, true);
}

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace

// Random trees and random edits: the files the scan reports changed are the
// files `git status` reports, both reading the same working tree.
TEST(WorkingTreeScan, ChangedFilesAgreeWithGitStatus) {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    std::mt19937 rng(20261218);
    size_t compared = 0;
    for (int round = 0; round < 12; ++round) {
        auto pick = [&](size_t n) { return size_t(rng() % n); };
        auto name_at = [&](int depth) {
            std::string p;
            for (int d = 0; d < depth; ++d) p += "d" + std::to_string(pick(3)) + "/";
            return p + "f" + std::to_string(pick(8));
        };
        TreeDescription t;
        std::set<std::string> paths;
        for (int i = 0; i < 40; ++i) {
            std::string p = name_at(int(pick(3)));
            if (!paths.insert(p).second) continue;
            // No file where another file's directory goes.
            bool clash = false;
            for (const auto& q : paths)
                if (q != p && (q.starts_with(p + "/") || p.starts_with(q + "/"))) clash = true;
            if (clash) {
                paths.erase(p);
                continue;
            }
            t.files.push_back({p, "content of " + p + std::string(pick(20), 'x'), uint64_t(i + 1)});
        }
        Scan s(t);
        const std::string git = "git -c user.name=t -c user.email=t@t -c core.fsmonitor=false --git-dir='" +
                                (s.dir.path() / "git").string() + "' --work-tree='" + s.root.string() + "' ";
        run(git + "init -q 2>&1");
        run(git + "add -A 2>&1");
        run(git + "commit -q -m base 2>&1");

        std::set<std::string> on_disk = paths;
        for (int e = 0; e < 12; ++e) {
            std::vector<std::string> present(on_disk.begin(), on_disk.end());
            const std::string p = present.empty() ? "fresh" : present[pick(present.size())];
            switch (pick(5)) {
                case 0: {  // same size, other content
                    std::ifstream in(s.root / p, std::ios::binary);
                    std::string c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    if (!c.empty()) c[0] = c[0] == 'c' ? 'C' : 'c';
                    put(s.root / p, c);
                    break;
                }
                case 1:
                    put(s.root / p, "grown " + p);
                    break;
                case 2:
                    fs::remove(s.root / p);
                    on_disk.erase(p);
                    break;
                case 3: {
                    const std::string q = "new" + std::to_string(e) + "/g" + std::to_string(round);
                    put(s.root / q, "new file");
                    on_disk.insert(q);
                    break;
                }
                default:
                    set_mtime(s.root / p, 1'800'000'000 + e);
                    break;
            }
        }

        auto r = s.scan(0);
        ASSERT_TRUE(r) << r.error().to_string();
        std::set<std::string> ours;
        for (const auto& c : r->changes) {
            const std::string p = c.path.to_string();
            if (paths.count(p) || on_disk.count(p)) ours.insert(p);
        }
        std::set<std::string> theirs;
        const std::string status = run(git + "status --porcelain -uall -z");
        for (size_t at = 0; at < status.size();) {
            const size_t end = status.find('\0', at);
            const std::string entry = status.substr(at, end - at);
            if (entry.size() > 3) theirs.insert(entry.substr(3));
            at = end == std::string::npos ? status.size() : end + 1;
        }
        EXPECT_EQ(ours, theirs) << "round " << round;
        compared += theirs.size();
    }
    EXPECT_GT(compared, 50u);  // the rounds did change files
}

namespace {

// One failure injected into the scan's reads of the working tree.
struct Fault {
    std::string path;
    state::ScanCall call;
    int code;
};
Fault g_fault;

int inject_fault(std::string_view rel, state::ScanCall call) {
    return rel == g_fault.path && call == g_fault.call ? g_fault.code : 0;
}

struct FaultHook {
    explicit FaultHook(Fault fault) {
        g_fault = std::move(fault);
        state::set_scan_fault_hook(inject_fault);
    }
    ~FaultHook() { state::set_scan_fault_hook(nullptr); }
};

}  // namespace

// A folder the scan cannot read (no permission, no descriptors left, a disk
// fault) fails the scan naming the folder; it is never reported, nor marked,
// as deleted. Only "not there" answers mean absent.
TEST(WorkingTreeScan, AnUnreadableFolderFailsTheScanInsteadOfLookingDeleted) {
    struct Case {
        Fault fault;
        bool absent;  // the entry counts as gone
    };
    const std::vector<Case> cases = {
        {{"keep", state::ScanCall::Stat, EACCES}, false},
        {{"keep", state::ScanCall::Stat, EIO}, false},
        {{"keep", state::ScanCall::OpenDirectory, EACCES}, false},
        {{"keep", state::ScanCall::OpenDirectory, EMFILE}, false},
        {{"keep", state::ScanCall::ReadDirectory, EIO}, false},
        {{"keep/sub", state::ScanCall::StatChild, EACCES}, false},
        {{"", state::ScanCall::OpenDirectory, EACCES}, false},
        {{"keep", state::ScanCall::Stat, ENOENT}, true},
        {{"keep/sub", state::ScanCall::StatChild, ENOENT}, true},
    };
    TreeDescription t;
    t.files = {{"keep/k", "k", 6}, {"keep/sub/x", "x", 7}, {"top.txt", "t", 8}};
    for (const auto& c : cases) {
        for (const uint8_t add_new : {uint8_t(0), uint8_t(1)}) {
            SCOPED_TRACE(testing::Message() << c.fault.path << " call " << int(c.fault.call) << " errno " << c.fault.code
                                            << " add_new " << int(add_new));
            Scan s(t);
            std::optional<state::ScanOutcome> out;
            {
                FaultHook hook(c.fault);
                out = s.scan(add_new);
            }
            if (c.absent) {
                ASSERT_TRUE(*out) << out->error().to_string();
                EXPECT_FALSE((*out)->changes.empty());
                continue;
            }
            ASSERT_FALSE(*out) << "scan succeeded with " << (*out)->changes.size() << " changes";
            const std::string shown = c.fault.path.empty() ? "\"\"" : "\"" + c.fault.path + "\"";
            EXPECT_NE(out->error().to_string().find(shown), std::string::npos) << out->error().to_string();
            // Nothing below the folder was marked or dropped.
            for (const char* p : {"keep/k", "keep/sub/x"}) {
                auto n = s.node(p);
                ASSERT_TRUE(n) << p;
                EXPECT_EQ(n->flags & NodeFlags::DirtyBits, 0) << p;
            }
        }
    }
}
