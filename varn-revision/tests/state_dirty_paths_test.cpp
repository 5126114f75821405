// The dirty paths of a staged state: which marked nodes are listed, which
// directories are entered, and what filters, `skip_staged` and a forced call
// change.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"
#include "varn/execution_context.hpp"
#include "varn_base/task_local.hpp"

using namespace state_fixture;
using util::RepoPath;

namespace {

struct DirtyTree {
    MemoryStore store;
    TreeBuilder t;
    state::StateHandle s;
    std::shared_ptr<state::StateRepository> repo;
    DirtyTree() {
        t.file(0, "a");                                         // 0x01: clean
        t.file(0, "b", NodeFlags::DirtyAdd);                    // 0x49
        const uint32_t c = t.dir(0, "c", NodeFlags::Dirty);     // 0x08: entered, not listed
        t.file(c, "x", NodeFlags::DirtyModify);                 // 0x29
        t.file(c, "clean");
        const uint32_t gone = t.dir(0, "gone", NodeFlags::DirtyDelete);  // 0x88: listed, not entered
        t.file(gone, "inner", NodeFlags::DirtyModify);
        const uint32_t moved = t.dir(0, "moved", NodeFlags::DirtyMove);  // 0x108: listed, not entered
        t.file(moved, "inner", NodeFlags::DirtyModify);
        t.file(0, "staged", 0x38);  // 0x39: staged and dirty-modified
        const uint32_t sd = t.dir(0, "sd", 0x38);
        t.file(sd, "y", NodeFlags::DirtyAdd);
        s = load(store, t.store(store));
        repo = std::make_shared<state::StateRepository>(*repository(store));
    }
    std::expected<std::vector<std::string>, EngineError> collect(bool skip_staged, uint32_t node = 0,
                                                                 std::string start = "") {
        std::vector<RepoPath> out;
        auto r = state::State::collect_dirty_paths(s, repo, node, RepoPath::from_str(start), out, skip_staged);
        if (!r) return std::unexpected(std::move(r.error()));
        std::vector<std::string> texts;
        for (const auto& p : out) texts.push_back(p.to_string());
        return texts;
    }
};

using Paths = std::vector<std::string>;

}  // namespace

TEST(StateDirtyPaths, ListsMarkedNodesInPreOrder) {
    DirtyTree x;
    EXPECT_EQ(x.collect(false), (Paths{"b", "c/x", "gone", "moved", "staged", "sd", "sd/y"}));
    // Staged nodes are left out; a staged directory is still entered.
    EXPECT_EQ(x.collect(true), (Paths{"b", "c/x", "gone", "moved", "sd/y"}));
    // From a directory, under its path; from a file, nothing.
    EXPECT_EQ(x.collect(false, 3, "c"), (Paths{"c/x"}));
    EXPECT_EQ(x.collect(false, 2, "b"), (Paths{}));
}

TEST(StateDirtyPaths, FilteredPathsAreSkippedUnlessForced) {
    DirtyTree x;
    auto f = std::make_shared<filter::Filter>();
    f->ignore.add_literal_exclusion(RepoPath::from_str("c"));
    f->view.add_literal_exclusion(RepoPath::from_str("b"));
    x.repo->filter = f;
    EXPECT_EQ(x.collect(false), (Paths{"gone", "moved", "staged", "sd", "sd/y"}));

    auto forced = std::make_shared<varn::ExecutionContext>();
    forced->globals.force = 1;
    std::expected<Paths, EngineError> got;
    varn_base::task_local::sync_scope(varn_base::task_local::Value::of(forced), [&] { got = x.collect(false); });
    EXPECT_EQ(got, (Paths{"b", "c/x", "gone", "moved", "staged", "sd", "sd/y"}));
}

TEST(StateDirtyPaths, NamesAreReadOnlyOfDirtyNodes) {
    DirtyTree x;
    auto [block, names] = x.t.image();
    // "a" (clean) gets a name past the table: never read.
    auto a = block->node(1);
    a.name_length = 9999;
    block->set_node(1, a);
    auto s = load(x.store, store_block_state(x.store, *block, names));
    std::vector<RepoPath> out;
    ASSERT_TRUE(state::State::collect_dirty_paths(s, x.repo, 0, RepoPath::root(), out, false));
    EXPECT_EQ(out.size(), 7u);

    // The same damage on a dirty node fails under "Node name".
    auto b = block->node(2);
    b.name_length = 9999;
    block->set_node(2, b);
    s = load(x.store, store_block_state(x.store, *block, names));
    out.clear();
    auto failed = state::State::collect_dirty_paths(s, x.repo, 0, RepoPath::root(), out, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("Node name"), std::string::npos) << failed.error().to_string();
}

TEST(StateDirtyPaths, ADirectoryPlacedBelowItselfEnds) {
    MemoryStore store;
    TreeBuilder t;
    const uint32_t d = t.dir(0, "d", NodeFlags::Dirty);
    t.file(d, "f", NodeFlags::DirtyAdd);
    auto [block, names] = t.image();
    // d's chain holds d itself (after f), and d names itself as parent.
    auto dn = block->node(d);
    dn.parent = d;
    block->set_node(d, dn);
    auto fn = block->node(2);
    fn.sibling = d;
    block->set_node(2, fn);
    auto root = block->node(0);
    root.child = d;
    block->set_node(0, root);
    auto s = load(store, store_block_state(store, *block, names));
    std::vector<RepoPath> out;
    auto failed = state::State::collect_dirty_paths(s, repository(store), d, RepoPath::from_str("d"), out, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<varn_error_set::kind::InvalidNodeHierarchy>()) << failed.error().to_string();
}
