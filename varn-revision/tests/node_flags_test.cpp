#include "varn_revision/node_flags.hpp"

#include <gtest/gtest.h>

using namespace varn_revision;

TEST(NodeFlags, TextFormTable) {
    struct Case {
        uint16_t bits;
        const char* text;
    };
    const Case cases[] = {
        {0x0000, "0x0"},
        {0x0018, "Dirty | Staged"},
        {0x0051, "File | Staged | StagedAdd"},
        {0x1C10, "Staged | StagedMerge | StagedMergeConflict | StagedMergeResolved"},
        {0x0021, "File | 0x20"},
        {0x7FF0,
         "Staged | StagedModify | StagedAdd | StagedDelete | StagedMove | StagedCopy | StagedMerge | "
         "StagedMergeConflict | StagedMergeResolved | StagedMergeMine | StagedMergeTheirs"},
        {0x8028, "Dirty | DirtyModify | Discarded"},
        {0x0020, "0x20"},
        {0x0001, "File"},
        {0x0011, "File | Staged"},
        {0x0030, "Staged | StagedModify"},  // a composite still adding a bit follows its component
    };
    for (const auto& c : cases) EXPECT_EQ(NodeFlags{c.bits}.to_string(), c.text) << c.bits;
    EXPECT_EQ((NodeFlags{0x0038}.debug_string()), "NodeFlags(Dirty | Staged | StagedModify)");
    EXPECT_EQ((NodeFlags{0x0000}.debug_string()), "NodeFlags(0x0)");
}

TEST(ChangeFlags, TextFormTable) {
    struct Case {
        uint16_t bits;
        const char* text;
    };
    const Case cases[] = {
        {0x0000, "0x0"},
        {0x000E, "Merge | Conflict | ConflictResolved"},
        {0x0180, "Staged | Dirty"},
        {0x0001, "Modify"},
        {0x0208, "0x208"},
        {0x0006, "Merge | Conflict"},
        {0x0200, "0x200"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChangeFlags{c.bits}.to_string(), c.text) << c.bits;
    EXPECT_EQ(ChangeFlags{ChangeFlags::Modify}.debug_string(), "Flags(Modify)");
}

TEST(NodeChange, SelectDeletionsKeepsOrder) {
    using Change = NodeChange<int>;
    auto make = [](ChangeAction a, const char* p) {
        Change c;
        c.action = a;
        c.path = util::RepoPath::from_str(p);
        return c;
    };
    EXPECT_TRUE(select_deletions(std::vector<Change>{}).empty());
    EXPECT_TRUE(select_deletions(std::vector<Change>{make(ChangeAction::Add, "a")}).empty());
    auto out = select_deletions(std::vector<Change>{make(ChangeAction::Delete, "first"), make(ChangeAction::Move, "m"),
                                                    make(ChangeAction::Delete, "last")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].path.as_str(), "first");
    EXPECT_EQ(out[1].path.as_str(), "last");
}
