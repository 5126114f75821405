// Bucket files, level files and their recovery, read back from bytes made by
// hand.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "varn_storage/local/fan_out.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_storage::local;
using varn_storage::ImmutableStoreEntry;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& p, const std::vector<uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void put_u32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

ImmutableStoreEntry entry(uint8_t h0, uint8_t h1, uint8_t part, uint32_t pack_file = 1) {
    varn_base::Address a;
    a.hash.bytes[0] = h0;
    a.hash.bytes[1] = h1;
    Partition p{};
    p[0] = part;
    return make_entry(p, a, ImmutableData{0, 10, 10, 0, pack_file, 7});
}

// A bucket file: header (version, count), the index values and 96-byte
// (or, for versions below 4, 88-byte) entries.
std::vector<uint8_t> bucket_bytes(uint32_t version, uint32_t count, const std::vector<uint32_t>& index,
                                  const std::vector<ImmutableStoreEntry>& entries) {
    std::vector<uint8_t> v;
    put_u32(v, version);
    put_u32(v, 0);
    put_u32(v, count);
    put_u32(v, 0);
    for (uint32_t i : index) put_u32(v, i);
    for (const auto& e : entries) v.insert(v.end(), e.bytes.begin(), e.bytes.begin() + (version < 4 ? 88 : 96));
    return v;
}

struct BucketFiles : ::testing::Test {
    varn_testing::TempDir tmp;
    fs::path path = tmp.path() / "index" / "0a" / "index_ff";
};

}  // namespace

TEST(ImmutableLayout, IndexPathUsesTwoLowerCaseHexDigits) {
    EXPECT_EQ(index_path("/s", 10, 255), fs::path("/s/index/0a/index_ff"));
}

TEST(ImmutableLayout, EntriesSortByHashThenPartitionThenContext) {
    // Context differs in the opposite direction of the partition: the
    // partition decides.
    varn_base::Address a, b;
    a.context.bytes[0] = 9;
    Partition pa{}, pb{};
    pb[0] = 1;
    EXPECT_LT(compare_entries(make_entry(pa, a, {}), make_entry(pb, b, {})), 0);
    b.hash.bytes[31] = 1;
    EXPECT_LT(compare_entries(make_entry(pb, a, {}), make_entry(pa, b, {})), 0);
}

TEST_F(BucketFiles, WrittenBucketReadsBackAndEmptyIsSixteenBytes) {
    ImmutableBucket b;
    ASSERT_TRUE(ImmutableTraits::write_bucket(path, b, 5, true));
    EXPECT_EQ(fs::file_size(path), 16u);
    auto r = ImmutableTraits::read_bucket(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.len(), 0u);
    for (int i = 0; i < 300; ++i) {
        auto e = entry(0, static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i >> 8));
        b.insert_at(b.lower_bound(e), e);
    }
    ASSERT_TRUE(ImmutableTraits::write_bucket(path, b, 5, false));
    EXPECT_EQ(fs::file_size(path), 16u + 100u * 300u);
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));
    r = ImmutableTraits::read_bucket(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.len(), 300u);
    EXPECT_EQ(r->index.to_vec(), b.index.to_vec());
    EXPECT_FALSE(r->needs_rewrite);
}

TEST_F(BucketFiles, NewerVersionIsRefusedAndLeftUntouched) {
    auto bytes = bucket_bytes(6, 1, {0}, {entry(1, 2, 3)});
    write_all(path, bytes);
    auto r = ImmutableTraits::read_bucket(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to deserialize storage bucket: Incompatible store version 6 encountered, please update your "
              "client to the latest version");
    EXPECT_EQ(read_all(path), bytes);
}

TEST_F(BucketFiles, DamagedFilesAreResetToEmpty) {
    const auto one = entry(1, 2, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"short header", {5, 0, 0}},
        {"version 0", bucket_bytes(0, 1, {0}, {one})},
        {"version 65535", bucket_bytes(65535, 1, {0}, {one})},
        {"count disagrees with size", bucket_bytes(5, 2, {0}, {one})},
    };
    auto truncated = bucket_bytes(5, 3, {0, 1, 2}, {entry(1, 1, 1), entry(1, 2, 1), entry(1, 3, 1)});
    truncated.resize(truncated.size() - 50);  // a write cut short: size no longer matches the count
    cases.push_back({"truncated", truncated});
    for (auto& c : cases) {
        write_all(path, c.bytes);
        auto r = ImmutableTraits::read_bucket(path);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->entries.len(), 0u) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
    }
}

TEST_F(BucketFiles, SizesDecideTheCountNotTheHeader) {
    // 116 bytes with count 1: one entry; 16..115 bytes: empty whatever the count.
    write_all(path, bucket_bytes(5, 1, {0}, {entry(1, 2, 3)}));
    auto r = ImmutableTraits::read_bucket(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.len(), 1u);
    auto small = bucket_bytes(5, 9, {}, {});
    small.resize(115);
    write_all(path, small);
    r = ImmutableTraits::read_bucket(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.len(), 0u);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(BucketFiles, LegacyVersionsAreConvertedAndMarkedForRewrite) {
    for (uint32_t version : {1u, 2u, 3u}) {
        write_all(path, bucket_bytes(version, 2, {0, 1}, {entry(1, 2, 3), entry(1, 5, 3)}));
        auto r = ImmutableTraits::read_bucket(path);
        ASSERT_TRUE(r) << version;
        ASSERT_EQ(r->entries.len(), 2u) << version;
        EXPECT_EQ(data_of(r->entries.get(0)).last_access, 0u);
        EXPECT_EQ(data_of(r->entries.get(1)).pack_file, 1u);
        EXPECT_TRUE(r->needs_rewrite);
        EXPECT_EQ(r->legacy_format, version < 3);
    }
}

TEST_F(BucketFiles, BrokenIndexIsRebuiltFromTheEntries) {
    const auto a = entry(1, 1, 1), b = entry(1, 2, 1), c = entry(1, 3, 1);
    for (auto index : std::vector<std::vector<uint32_t>>{{0, 1, 2}, {2, 2, 0}, {2, 1, 7}}) {
        write_all(path, bucket_bytes(5, 3, index, {c, b, a}));
        auto r = ImmutableTraits::read_bucket(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->index.to_vec(), (std::vector<uint32_t>{2, 1, 0}));
        EXPECT_TRUE(r->needs_rewrite);
    }
}

TEST(BucketLookup, MatchKindsAndInsertPlaces) {
    ImmutableBucket b;
    EXPECT_EQ(find(b, {}, {}, MatchFull).kind, MatchNone);
    varn_base::Address a;
    a.hash.bytes[5] = 1;
    Partition p{};
    p[0] = 4;
    auto e = make_entry(p, a, {});
    b.insert_at(b.lower_bound(e), e);
    Partition other_p{};
    varn_base::Address other_ctx = a;
    other_ctx.context.bytes[0] = 1;
    varn_base::Address other_hash;
    EXPECT_EQ(find(b, p, a, MatchFull).kind, MatchFull);
    EXPECT_EQ(find(b, p, other_ctx, MatchFull).kind, MatchPartition);
    EXPECT_EQ(find(b, other_p, a, MatchFull).kind, MatchHash);
    EXPECT_EQ(find(b, p, other_hash, MatchFull).kind, MatchNone);
    EXPECT_EQ(find(b, p, other_ctx, MatchHash).kind, MatchHash);
    EXPECT_EQ(find(b, p, other_ctx, MatchFull).insert_at, 1u);
}

TEST(ImmutableRecords, RepointTakesThePayloadAndKeepsEntryBits) {
    ImmutableData target{0x80000 | 0x8, 1, 99, 5, 6, 42};
    ImmutableData source{0x40000 | 0x2, 7, 1, 70, 3, 0};
    target.repoint(source);
    EXPECT_EQ(target, (ImmutableData{0x2 | 0x80000 | 0x100000, 7, 99, 70, 3, 42}));
    target.repoint(ImmutableData{0x2, 0, 0, 0, 0, 0});
    EXPECT_EQ(target.flags & 0x100000, 0u);
    EXPECT_EQ(target.pack_file, 0u);
}

// ---------------------------------------------------------------- levels

TEST(FanOutLevels, NextLevelAndBucketSelection) {
    struct Case {
        uint64_t level, fullest, limit;
        std::optional<uint64_t> next;
    };
    for (auto c : std::vector<Case>{{1, 1000, 1000, {}},
                                    {1, 1001, 1000, 32},
                                    {1, 128001, 1000, 256},
                                    {32, 1001, 1000, 64},
                                    {64, 2000, 1000, 128},
                                    {128, 1001, 1000, 256},
                                    {256, 10000, 1000, {}}})
        EXPECT_EQ(fan_out::next_fan_out_level(c.level, c.fullest, c.limit), c.next) << c.level << " " << c.fullest;
    EXPECT_EQ(fan_out::bucket_for_selector(1, 0xff), 0u);
    EXPECT_EQ(fan_out::bucket_for_selector(32, 0xff), 31u);
    EXPECT_EQ(fan_out::bucket_for_selector(32, 0x07), 0u);
    EXPECT_EQ(fan_out::bucket_for_selector(64, 0x18), 6u);
    EXPECT_EQ(fan_out::bucket_for_selector(64, 0x1f), 7u);
    EXPECT_EQ(fan_out::bucket_for_selector(256, 0x9c), 0x9cu);
}

TEST(FanOutLevels, LevelFilesRefuseDamage) {
    varn_testing::TempDir tmp;
    auto p = tmp.path() / "level";
    EXPECT_EQ(*fan_out::read_level_file(p), std::nullopt);
    ASSERT_TRUE(fan_out::write_level_file(p, 32, true));
    EXPECT_EQ(*fan_out::read_level_file(p), 32u);
    EXPECT_FALSE(fs::exists(tmp.path() / "level.tmp"));
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    auto header = [](uint32_t magic, uint32_t version, uint32_t level) {
        std::vector<uint8_t> v;
        put_u32(v, magic);
        put_u32(v, version);
        put_u32(v, level);
        put_u32(v, 7);  // reserved: ignored
        return v;
    };
    std::vector<Case> cases = {
        {header(0x504E564C, 1, 32), "level header file has invalid magic 0x504e564c, expected 0x4f4e564c"},
        {header(0x4F4E564C, 2, 32), "level header file has unsupported version 2, expected 1"},
        {header(0x4F4E564C, 1, 0), "level header file has invalid level 0"},
        {header(0x4F4E564C, 1, 512), "level header file has invalid level 512"},
        {std::vector<uint8_t>(15, 0), "failed to fill whole buffer"},
    };
    for (auto& c : cases) {
        write_all(p, c.bytes);
        auto r = fan_out::read_level_file(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    auto long_file = header(0x4F4E564C, 1, 64);
    long_file.resize(20, 1);
    write_all(p, long_file);
    EXPECT_EQ(*fan_out::read_level_file(p), 64u);
}

TEST(FanOutLevels, RecoveryMovesNewFilesBelowThePendingLevel) {
    varn_testing::TempDir tmp;
    const auto dir = tmp.path();
    for (int i = 0; i < 16; ++i) write_all(dir / fmt::format("index_{:02x}.new", i), {static_cast<uint8_t>(i)});
    write_all(dir / "index_00", {0xee});
    write_all(dir / "index_30.new", {0x30});  // above the pending level: not moved
    ASSERT_TRUE(fan_out::write_level_file(fan_out::pending_path(dir), 32, false));
    auto r = fan_out::recover_pending_level(dir, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 32u);
    EXPECT_EQ(read_all(dir / "index_00"), std::vector<uint8_t>{0});
    EXPECT_EQ(read_all(dir / "index_0f"), std::vector<uint8_t>{15});
    EXPECT_FALSE(fs::exists(dir / "index_0f.new"));
    EXPECT_TRUE(fs::exists(dir / "index_30.new"));
    EXPECT_EQ(*fan_out::read_group_level(dir), 32u);
    EXPECT_FALSE(fs::exists(fan_out::pending_path(dir)));
    EXPECT_EQ(*fan_out::recover_pending_level(dir, false), std::nullopt);
    fan_out::remove_stale_new_files(dir);
    EXPECT_FALSE(fs::exists(dir / "index_30.new"));
}
