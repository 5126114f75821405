#include "varn_revision/clone_walk.hpp"

#include <gtest/gtest.h>

#include "fs_test_util.hpp"

using namespace varn_revision;
using varn_test::ScratchDir;
using varn_test::write_file;
namespace stdfs = std::filesystem;

TEST(CloneWalkState, StartsWithAHundredFilePermitsAndEmptyState) {
    CloneWalkState s;
    EXPECT_EQ(s.file_inflight->available_permits(), 100u);
    EXPECT_EQ(s.nodes.len(), 0u);
    EXPECT_EQ(s.files_done.load(), 0u);
    EXPECT_FALSE(s.failed.load());
    EXPECT_EQ(s.nodes.insert("a/b", 7), std::nullopt);
    EXPECT_EQ(s.nodes.insert("a/b", 8), 7u);
    EXPECT_EQ(s.nodes.get("a/b"), 8u);
    EXPECT_EQ(s.nodes.remove("a/b"), 8u);
    EXPECT_FALSE(s.nodes.contains("a/b"));
}

TEST(CloneCleanupGuard, RemovesOnlyWhatADryRunCreated) {
    struct Case {
        bool enabled, root_existed, engine_existed;
        bool root_left, engine_left;
    };
    const Case cases[] = {
        {true, false, false, false, false},  // dry run into a new directory: all gone
        {true, true, false, true, false},    // existing directory: only the engine folder goes
        {true, true, true, true, true},      // both existed: nothing goes
        {false, false, false, true, true},   // ordinary clone: nothing goes
    };
    for (const auto& c : cases) {
        ScratchDir d;
        auto root = d / "wc";
        auto engine = root / ".varn";
        if (c.root_existed) {
            stdfs::create_directories(root);
            write_file(root / "keep.txt", "k");
        }
        if (c.engine_existed) stdfs::create_directories(engine);
        {
            CloneCleanupGuard g(root, engine, c.enabled);
            stdfs::create_directories(engine);  // what the clone creates
            write_file(engine / "store", "s");
        }
        EXPECT_EQ(stdfs::exists(root), c.root_left);
        EXPECT_EQ(stdfs::exists(engine), c.engine_left);
        if (c.root_existed) {
            EXPECT_TRUE(stdfs::exists(root / "keep.txt"));
        }
    }
}

TEST(CloneCleanupGuard, ALookUpThatFailsForOtherReasonsDoesNotArmIt) {
    ScratchDir d;
    write_file(d / "file", "x");
    stdfs::create_symlink("self", d / "self");
    // ENOTDIR and ELOOP: the path can't be looked at, but it is not known to be absent.
    for (auto root : {d / "file" / "wc", d / "self" / "wc"}) {
        CloneCleanupGuard g(root, root / ".varn", true);
        EXPECT_FALSE(g.removes_root()) << root;
        EXPECT_FALSE(g.removes_engine_folder()) << root;
    }
    stdfs::create_symlink("missing-target", d / "dangling");
    {
        CloneCleanupGuard g(d / "dangling", d / "dangling" / ".varn", true);
        EXPECT_FALSE(g.removes_root());
    }
    EXPECT_TRUE(stdfs::is_symlink(d / "dangling"));
    CloneCleanupGuard fresh(d / "new", d / "new" / ".varn", true);
    EXPECT_TRUE(fresh.removes_root());
    EXPECT_TRUE(fresh.removes_engine_folder());
}

TEST(CloneCleanupGuard, AFailedRemovalLeavesTheRestRunning) {
    ScratchDir d;
    auto root = d / "wc";
    {
        // engine_folder points under a file: its removal fails; the root still goes.
        CloneCleanupGuard g(root, d / "wc-file" / ".varn", true);
        stdfs::create_directories(root);
        write_file(d / "wc-file", "x");
    }
    EXPECT_FALSE(stdfs::exists(root));
}
