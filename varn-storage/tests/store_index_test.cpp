#include "varn_storage/store_index.hpp"

#include <gtest/gtest.h>

using namespace varn_storage;

namespace {

// Builds a group whose sorted index lists entries in the order given; each
// entry is (hash seed, obliterated).
struct Group {
    EntryTable entries;
    SortedIndex index;

    explicit Group(std::initializer_list<std::pair<char, bool>> spec) {
        uint32_t n = 0;
        for (auto [seed, obliterated] : spec) {
            ImmutableStoreEntry e;
            auto h = varn_base::Hash::of(std::string_view(&seed, 1));
            std::copy(h.bytes.begin(), h.bytes.end(), e.bytes.begin());
            e.bytes[70] = 0x5a;
            if (obliterated) e.mark_obliterated();
            entries.push(e);
            index.push(n++);
        }
    }
};

varn_base::Hash hash_of(char seed) { return varn_base::Hash::of(std::string_view(&seed, 1)); }

}  // namespace

TEST(ScanBelow, Outcomes) {
    struct Case {
        const char* name;
        Group group;
        uint32_t start;  // the obliterated entry's own position
        NeighbourScan result;
        bool flag;
        uint32_t upper_after;
    };
    Case cases[] = {
        {"empty range", Group({{'a', false}}), 0, NeighbourScan::Exhausted, false, 0},
        {"obliterated run then other hash", Group({{'b', false}, {'a', true}, {'a', true}, {'a', false}}), 3,
         NeighbourScan::Boundary, true, 0},
        {"live below obliterated run", Group({{'b', false}, {'a', false}, {'a', true}, {'a', true}, {'a', false}}), 4,
         NeighbourScan::LiveSharer, false, 1},
        {"all obliterated to the bottom", Group({{'a', true}, {'a', true}, {'a', false}}), 2, NeighbourScan::Exhausted,
         false, 0},
        {"other hash directly below", Group({{'a', false}, {'b', false}, {'a', false}}), 2, NeighbourScan::Boundary,
         true, 1},
    };
    for (auto& c : cases) {
        IndexRange range{0, c.start};
        bool flag = false;
        EXPECT_EQ(scan_below(range, c.group.index, c.group.entries, hash_of('a'), flag), c.result) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
        EXPECT_EQ(range.upper, c.upper_after) << c.name;
    }
}

TEST(ScanBelow, NeverReadsBelowTheBoundary) {
    // Position 0 names an entry number outside the table: reading it would
    // stop the process, so the scan must stop at the boundary above it.
    Group g({{'b', false}, {'b', false}, {'a', true}, {'a', false}});
    SortedIndex index;
    index.push(999999);
    index.push(1);
    index.push(2);
    index.push(3);
    IndexRange range{0, 3};
    bool flag = false;
    EXPECT_EQ(scan_below(range, index, g.entries, hash_of('a'), flag), NeighbourScan::Boundary);
    EXPECT_EQ(range.upper, 1u);
}

TEST(ImmutableStoreEntry, MarkObliteratedZeroesTheData) {
    ImmutableStoreEntry e;
    e.bytes.fill(0xee);
    e.mark_obliterated();
    EXPECT_EQ(e.flags(), 256u);
    EXPECT_EQ(e.bytes[64], 0x00);
    EXPECT_EQ(e.bytes[65], 0x01);
    for (int i = 68; i < 96; ++i) EXPECT_EQ(e.bytes[i], 0) << i;
    EXPECT_EQ(e.bytes[63], 0xee);
}
