#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>

#include "varn_storage/chunker.hpp"
#include "varn_storage/error.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage::fragment_engine;
using varn_base::Bytes;
using varn_base::Task;
using varn_testing::TestRuntime;
using Ranges = std::vector<ChunkRange>;

namespace {

Bytes zeros(size_t n) { return Bytes::from_vector(std::vector<uint8_t>(n, 0)); }

// Bytes over the values 0 to 3 from a linear congruential generator.
std::vector<uint8_t> lcg_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    uint64_t x = 1;
    for (auto& b : out) {
        x = (1103515245 * x + 12345) % (uint64_t{1} << 31);
        b = static_cast<uint8_t>((x >> 16) & 3);
    }
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void expect_tiling(const Ranges& r, uint64_t n) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().start, 0u);
    EXPECT_EQ(r.back().end, n);
    for (size_t i = 0; i < r.size(); ++i) {
        if (i) {
            EXPECT_EQ(r[i].start, r[i - 1].end);
        }
        EXPECT_LE(r[i].end - r[i].start, CHUNK_MAX_SIZE);
        if (i + 1 < r.size()) {
            EXPECT_GE(r[i].end - r[i].start, CHUNK_MIN_SIZE);
        }
    }
}

Task<std::expected<Ranges, varn_storage::FragmentError>> cut(Bytes b, uint64_t fixed) {
    co_return co_await chunk_ranges(std::move(b), fixed);
}

}  // namespace

TEST(GearTable, IsTheMd5OfSixtyFourEqualBytes) {
    for (int b = 0; b < 256; ++b) {
        std::array<uint8_t, 64> in;
        in.fill(static_cast<uint8_t>(b));
        std::array<uint8_t, EVP_MAX_MD_SIZE> d{};
        unsigned len = 0;
        ASSERT_EQ(EVP_Digest(in.data(), in.size(), d.data(), &len, EVP_md5(), nullptr), 1);
        ASSERT_EQ(len, 16u);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
        ASSERT_EQ(GEAR_TABLE[b], v) << "entry " << b;
        ASSERT_EQ(GEAR_TABLE_SHIFTED[b], v << 1) << "entry " << b;
    }
    EXPECT_EQ(GEAR_TABLE[0], 0x3B5D3C7D207E37DCull);
    EXPECT_EQ(GEAR_TABLE[3], 0xEACF8E4E19FDCCA7ull);
    EXPECT_EQ(CUT_MASK_STRICT_SHIFTED, 0x0001B20E06A6E000ull);
    EXPECT_EQ(CUT_MASK_LOOSE_SHIFTED, 0x0001B21E06A60000ull);
}

TEST(Chunker, ContentDefinedVectors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Ranges expected;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one byte", std::vector<uint8_t>(1, 7), {{0, 1}}},
        {"min size", std::vector<uint8_t>(32'768, 9), {{0, 32'768}}},
        {"a million zeros", std::vector<uint8_t>(1'000'000, 0),
         {{0, 262144}, {262144, 524288}, {524288, 786432}, {786432, 1000000}}},
        {"one byte past the max", std::vector<uint8_t>(262'145, 0), {{0, 262144}, {262144, 262145}}},
    };
    for (const auto& c : cases) EXPECT_EQ(cdc_ranges(c.data), c.expected) << c.name;
}

TEST(Chunker, TwoBitNoiseCutsInStrictThenLooseRegion) {
    auto data = lcg_bytes(600'000);
    auto r = cdc_ranges(data);
    ASSERT_GE(r.size(), 5u);
    const Ranges first{{0, 40318}, {40318, 113943}, {113943, 179855}, {179855, 216109}, {216109, 302462}};
    EXPECT_EQ(Ranges(r.begin(), r.begin() + 5), first);
    expect_tiling(r, data.size());
}

TEST(Chunker, OddLimitLeavesTheLastByteUnhashedButInTheChunk) {
    // 32,768 + 3 bytes: the walk covers one step (two bytes), the chunk is
    // still all of them.
    std::vector<uint8_t> d(32'771, 0);
    EXPECT_EQ(cdc_ranges(d), (Ranges{{0, 32'771}}));
}

TEST(Chunker, AnInsertedByteChangesOnlyTheChunkHoldingIt) {
    auto a = random_bytes(3 << 20, 42);
    auto ra = cdc_ranges(a);
    expect_tiling(ra, a.size());
    // Insert into the middle of a chunk well inside the content.
    const ChunkRange target = ra[ra.size() / 2];
    const uint64_t at = target.start + (target.end - target.start) / 2;
    auto b = a;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), uint8_t{0xA5});
    auto rb = cdc_ranges(b);
    expect_tiling(rb, b.size());

    // Every chunk before it is the same; from the changed chunk on the cuts
    // meet the old ones again (shifted by one) within a chunk or two.
    size_t i = 0;
    while (i < ra.size() && ra[i].end <= target.start) {
        EXPECT_EQ(ra[i], rb[i]);
        ++i;
    }
    std::vector<uint64_t> old_tail, new_tail;
    for (auto& c : ra)
        if (c.start > target.start) old_tail.push_back(c.start + 1);
    for (auto& c : rb)
        if (c.start > target.start) new_tail.push_back(c.start);
    ASSERT_FALSE(new_tail.empty());
    // Resynchronised: the new cut points end as the old ones, shifted.
    size_t common = 0;
    while (common < std::min(old_tail.size(), new_tail.size()) &&
           old_tail[old_tail.size() - 1 - common] == new_tail[new_tail.size() - 1 - common])
        ++common;
    EXPECT_GE(common + 2, old_tail.size());
    EXPECT_GE(common + 2, new_tail.size());
}

TEST(Chunker, FixedRanges) {
    struct Case {
        uint64_t n, s;
        Ranges expected;
    };
    const Case cases[] = {
        {0, 262144, {}},
        {262145, 262144, {{0, 262144}, {262144, 262145}}},
        {524288, 262144, {{0, 262144}, {262144, 524288}}},
        {10, 262144, {{0, 10}}},
        {10, 4, {{0, 4}, {4, 8}, {8, 10}}},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_ranges(c.n, c.s), c.expected) << c.n << "/" << c.s;
}

TEST(ChunkRanges, FixedAndContentDefinedOnTheRuntime) {
    TestRuntime t;
    EXPECT_EQ(t.run(cut(zeros(262'145), 262'144)).value().value(), (Ranges{{0, 262144}, {262144, 262145}}));
    EXPECT_TRUE(t.run(cut(Bytes(), 0)).value().value().empty());
    EXPECT_EQ(t.run(cut(zeros(100), 0)).value().value(), (Ranges{{0, 100}}));
    EXPECT_EQ(t.run(cut(zeros(262'145), 0)).value().value(), (Ranges{{0, 262144}, {262144, 262145}}));
}

TEST(ChunkRanges, AFixedSizeNoFragmentCouldHoldIsRefused) {
    TestRuntime t;
    auto r = t.run(cut(zeros(300'000), 524'288)).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<varn_error_set::kind::Oversized>());
    EXPECT_EQ(r.error().to_string(), "Oversized: fixed chunk size 524288 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
}

namespace {
Task<std::expected<Ranges, varn_storage::FragmentError>> cut_with_dropping_pool(Bytes b) {
    JobSubmitter drop = [](std::move_only_function<void()>) {};  // the job never runs
    co_return co_await chunk_ranges_with(std::move(b), 0, drop);
}
}  // namespace

TEST(ChunkRanges, AJobThatNeverRepliesFailsTheCall) {
    TestRuntime t;
    auto content = zeros(70'000);
    auto r = t.run(cut_with_dropping_pool(content)).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), varn_error_set::Kind::Internal);
    EXPECT_EQ(r.error().to_string(), "chunker task failed: channel closed");
    const auto& loc = r.error().trace().locations().at(0);
    EXPECT_EQ(loc.line, varn_storage::FragmentError::declaration_site().line);
    EXPECT_EQ(content.use_count(), 1);  // the dropped job let go of the buffer
}

TEST(ChunkingJob, RunsToItsEndWhenNobodyWaits) {
    auto content = zeros(100'000);
    auto channel = varn_base::sync::oneshot::channel<Ranges>();
    { auto gone = std::move(channel.second); }
    run_chunking_job(ChunkingJob{content, std::move(channel.first)});
    EXPECT_EQ(content.use_count(), 1);
}

TEST(ChunkingJob, SendsTheRangesOfShortAndEmptyBuffers) {
    for (size_t n : {size_t{0}, size_t{5}}) {
        auto channel = varn_base::sync::oneshot::channel<Ranges>();
        run_chunking_job(ChunkingJob{zeros(n), std::move(channel.first)});
        auto got = channel.second.try_recv();
        ASSERT_TRUE(got.has_value());
        const Ranges expected = n ? Ranges{{0, n}} : Ranges{};
        EXPECT_EQ(got->value(), expected);
    }
}
