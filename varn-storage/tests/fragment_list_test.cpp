#include <gtest/gtest.h>

#include "varn_base/channel.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::defragment;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
using varn_testing::TestRuntime;
namespace mpsc = varn_base::sync::mpsc;

namespace {

Hash h(int i) { return Hash::of(std::to_string(i)); }
const varn_base::AddressContext kCtx = varn_base::AddressContext::from_slice(std::vector<uint8_t>(16, 0xC7));

std::vector<uint8_t> list_of(std::vector<uint64_t> offsets) {
    std::vector<FragmentListEntry> e;
    for (size_t i = 0; i < offsets.size(); ++i) e.push_back({h(static_cast<int>(i)), offsets[i]});
    return encode_list(e);
}

struct Queued {
    std::expected<void, FragmentError> result;
    std::vector<ChunkJob> jobs;
};

// Runs the walk against a queue with room for everything, then drains it.
Task<Queued> walk(std::vector<uint8_t> list, uint64_t total, uint64_t base, size_t drop_after = SIZE_MAX) {
    auto [tx, rx] = mpsc::channel<ChunkJob>(drop_after == SIZE_MAX ? 100'000 : 1);
    Queued q;
    if (drop_after == 0) {
        rx.close();
    }
    q.result = co_await queue_list_chunks(FragmentListView(list), tx, total, base, kCtx);
    for (;;) {
        auto r = rx.try_recv();
        if (!r) break;
        q.jobs.push_back(*r);
    }
    co_return q;
}

std::vector<uint64_t> sizes(const Queued& q) {
    std::vector<uint64_t> out;
    for (auto& j : q.jobs) out.push_back(j.size);
    return out;
}

}  // namespace

TEST(FragmentList, EntriesRoundTripInPlace) {
    auto bytes = list_of({0, 65536, 131072});
    bytes.resize(bytes.size() + 5);  // trailing bytes are no entry
    FragmentListView v(bytes);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1], (FragmentListEntry{h(1), 65536}));
    // The offset is little-endian right after the hash.
    EXPECT_EQ(bytes[40 + 32], 0x00);
    EXPECT_EQ(bytes[40 + 34], 0x01);
}

TEST(QueueListChunks, ChecksEveryEntryAgainstTheWindow) {
    TestRuntime t;
    struct Case {
        const char* name;
        std::vector<uint64_t> offsets;
        uint64_t total, base;
        std::vector<uint64_t> queued;  // sizes queued before the end
        const char* error;             // null: success
    };
    const Case cases[] = {
        {"three entries", {0, 100, 250}, 300, 0, {100, 150, 50}, nullptr},
        {"window too short", {0, 100, 250}, 240, 0, {100, 150},
         "fragment list offset_content is not strictly increasing inside content window"},
        {"equal offsets", {0, 0}, 300, 0, {}, "fragment list chunk has zero size"},
        {"last at the window end", {0, 300}, 300, 0, {300}, "fragment list chunk has zero size"},
        {"decreasing", {0, 100, 50}, 300, 0, {100}, "fragment list offset_content is not strictly increasing inside content window"},
        {"maximal chunk", {0, 262144}, 262145, 0, {262144, 1}, nullptr},
        {"chunk too long", {0}, 262145, 0, {},
         "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
        {"window overflows", {0}, 1, UINT64_MAX, {}, "fragment list base_offset + total_content_size overflows u64"},
        {"empty", {}, 10, 0, {}, nullptr},
        {"nested window", {1048576, 1048676}, 200, 1048576, {100, 100}, nullptr},
    };
    for (const auto& c : cases) {
        auto q = t.run(walk(list_of(c.offsets), c.total, c.base)).value();
        EXPECT_EQ(sizes(q), c.queued) << c.name;
        if (c.error) {
            ASSERT_FALSE(q.result.has_value()) << c.name;
            EXPECT_EQ(q.result.error().kind(), varn_error_set::Kind::Internal);
            EXPECT_EQ(q.result.error().to_string(), c.error) << c.name;
        } else {
            EXPECT_TRUE(q.result.has_value()) << c.name;
        }
    }
    auto nested = t.run(walk(list_of({1048576, 1048676}), 200, 1048576)).value();
    EXPECT_EQ(nested.jobs[1], (ChunkJob{{h(1), kCtx}, 1048676, 100}));
}

TEST(QueueListChunks, AConsumerThatIsGoneEndsTheWalkQuietly) {
    TestRuntime t;
    auto q = t.run(walk(list_of({0, 100, 100}), 300, 0, 0)).value();  // the bad second entry is never reached
    EXPECT_TRUE(q.result.has_value());
    EXPECT_TRUE(q.jobs.empty());
}

TEST(ListLayout, OneFragmentUpTo6553Entries) {
    std::vector<uint64_t> offs;
    for (uint64_t i = 0; i < 6553; ++i) offs.push_back(i * 100);
    auto bytes = list_of(offs);
    ASSERT_EQ(bytes.size(), 262'120u);
    auto frags = lay_out_list(Bytes::copy_of(bytes), 655'300, kCtx, FRAGMENT_FLAG_REVISION_DATA | 0x8);
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].address, (varn_base::Address{Hash::of(bytes), kCtx}));
    EXPECT_EQ(frags[0].fragment, (Fragment{FRAGMENT_FLAG_REVISION_DATA | FRAGMENT_FLAG_LIST, 262'120, 655'300}));
}

TEST(ListLayout, LongerListsBecomePiecesUnderAParent) {
    std::vector<uint64_t> offs;
    for (uint64_t i = 0; i < 6554; ++i) offs.push_back(i * 100);
    auto bytes = list_of(offs);
    auto frags = lay_out_list(Bytes::copy_of(bytes), 655'450, kCtx, 0);
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_EQ(frags[0].fragment, (Fragment{1, 262'120, 655'300}));
    EXPECT_EQ(frags[1].fragment, (Fragment{1, 40, 150}));
    EXPECT_EQ(frags[1].payload.to_vector(), std::vector<uint8_t>(bytes.end() - 40, bytes.end()));
    const auto& top = frags[2];
    EXPECT_EQ(top.fragment, (Fragment{1, 80, 655'450}));
    FragmentListView parent(top.payload.span());
    EXPECT_EQ(parent[0], (FragmentListEntry{frags[0].address.hash, 0}));
    EXPECT_EQ(parent[1], (FragmentListEntry{frags[1].address.hash, 655'300}));
    EXPECT_EQ(top.address, (varn_base::Address{Hash::of(top.payload.span()), kCtx}));
}

TEST(StoreFragmentChecks, TextsInOrder) {
    using write::check_fragment;
    varn_base::Address a{h(1), kCtx};
    varn_base::Address zero{};
    EXPECT_TRUE(check_fragment(a, Fragment{0, 10, 10}, 10).has_value());
    EXPECT_EQ(check_fragment(zero, Fragment{0, 10, 10}, 10).error().to_string(),
              "zero size or zero hash buffers can not be stored");
    EXPECT_EQ(check_fragment(a, Fragment{0, 0, 0}, 0).error().to_string(),
              "zero size or zero hash buffers can not be stored");
    auto big = check_fragment(a, Fragment{0, 262'145, 262'145}, 262'145);
    EXPECT_TRUE(big.error().is<varn_error_set::kind::Oversized>());
    EXPECT_EQ(big.error().to_string(),
              "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment");
    EXPECT_EQ(check_fragment(a, Fragment{0, 12, 12}, 10).error().to_string(),
              "store_fragment buffer length mismatch: buffer 10 vs size_payload 12");
}

namespace {

TEST(ListCursor, WalksSoundListsAndStopsAtTheFirstBrokenRule) {
    struct Case {
        const char* name;
        std::vector<uint64_t> offsets;
        uint64_t start, end;
        uint32_t depth;
        size_t trailing;   // bytes after the last whole entry
        size_t delivered;  // spans handed out before the end or the break
        bool broken;
    };
    const Case cases[] = {
        {"sound", {100, 150, 400}, 100, 1000, 0, 0, 3, false},
        {"one entry", {0}, 0, 5, 16, 0, 1, false},
        {"ragged tail never read", {0, 10}, 0, 20, 0, 39, 2, false},
        {"empty", {}, 0, 10, 0, 0, 0, true},
        {"first offset not the parent's start", {101, 150}, 100, 1000, 0, 0, 0, true},
        {"repeated offset", {0, 10, 10, 20}, 0, 30, 0, 0, 1, true},
        {"decreasing offset", {0, 20, 10}, 0, 30, 0, 0, 1, true},
        {"entry past the parent's end", {0, 10, 40}, 0, 30, 0, 0, 1, true},
        {"last entry at the end", {0, 30}, 0, 30, 0, 0, 1, true},
        {"empty parent span", {5}, 5, 5, 0, 0, 0, true},
        {"too deep", {0}, 0, 10, kMaxListDepth, 0, 0, true},
        {"just deep enough", {0}, 0, 10, kMaxListDepth - 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = list_of(c.offsets);
        bytes.resize(bytes.size() + c.trailing, 0xEE);
        ListCursor cursor(bytes, c.start, c.end, c.depth);
        std::vector<LeafSpan> got;
        while (auto span = cursor.next()) got.push_back(*span);
        EXPECT_EQ(got.size(), c.delivered);
        EXPECT_EQ(cursor.broken(), c.broken);
        EXPECT_FALSE(cursor.next().has_value());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hash, h(static_cast<int>(i)));
            EXPECT_EQ(got[i].start, c.offsets[i]);
            EXPECT_EQ(got[i].end, i + 1 < c.offsets.size() ? c.offsets[i + 1] : c.end);
        }
        auto all = list_spans(bytes, c.start, c.end, c.depth);
        EXPECT_EQ(all.has_value(), !c.broken);
        if (all) EXPECT_EQ(*all, got);
    }
    // A caller's own depth limit.
    EXPECT_TRUE(ListCursor(list_of({0}), 0, 10, 8, 8).broken());
    EXPECT_FALSE(ListCursor(list_of({0}), 0, 10, 7, 8).broken());
}

}  // namespace
