#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "varn_storage/packstore.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_storage::packstore;
using varn_base::Bytes;
namespace fs = std::filesystem;

namespace {
Bytes bytes(std::string_view s) { return Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
void touch(const fs::path& p, std::string_view content = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
}  // namespace

TEST(Packstore, AppendsBackToBackAndReadsBack) {
    for (bool on_disk : {true, false}) {
        varn_testing::TempDir tmp;
        Packstore ps(on_disk ? std::optional<fs::path>(tmp.path()) : std::nullopt, 1);
        auto a = ps.store(bytes("hello"));
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, (std::pair<uint32_t, uint32_t>{0, 1}));
        auto b = ps.store(bytes("world!"));
        EXPECT_EQ(*b, (std::pair<uint32_t, uint32_t>{5, 1}));
        EXPECT_EQ(ps.read(1, 5, 6)->to_vector(), bytes("world!").to_vector());
        EXPECT_EQ(*ps.size(), 11u);
        ASSERT_TRUE(ps.obliterate(1, 0, 5));
        EXPECT_EQ(ps.read(1, 0, 5)->to_vector(), std::vector<uint8_t>(5, 0));
        EXPECT_EQ(ps.store(Bytes{}).error().to_string(), "Failed to store invalid zero sized buffer");
        EXPECT_EQ(ps.read(0, 0, 0)->size(), 0u);
        EXPECT_EQ(ps.read(0, 0, 1).error().to_string(), "Invalid packfile");
        EXPECT_EQ(ps.read(9, 0, 1).error().to_string(), "Invalid packfile");
        EXPECT_EQ(ps.obliterate(0, 0, 0).error().to_string(), "Invalid packfile");
        EXPECT_EQ(ps.read(1, 5, 7).error().to_string(),
                  on_disk ? "Failed reading from packstore file, read 6 of 7 bytes"
                          : "Failed reading from packstore buffer, boundary violation");
    }
}

TEST(Packstore, LoadFillsGapsIgnoresStrangersAndKeepsFullFilesReadOnly) {
    varn_testing::TempDir tmp;
    const auto dir = tmp.path() / "pack";
    touch(dir / "3", "abc");
    touch(dir / "+2");  // counts as 2
    touch(dir / "0", "x");
    touch(dir / "abc", "x");
    touch(dir / "1.tmp", "x");
    touch(dir / "99999999", "x");  // far beyond any real pack file: not one of ours
    fs::create_directories(dir / "5");
    {
        std::ofstream(dir / "1", std::ios::binary);
        ::truncate((dir / "1").c_str(), static_cast<off_t>(kPackfileWriteLimit));  // sparse 3 GiB file
    }
    Packstore ps(tmp.path(), 1);
    ASSERT_TRUE(ps.load());
    EXPECT_EQ(ps.file_count(), 3u);
    EXPECT_TRUE(fs::exists(dir / "2"));
    EXPECT_EQ(ps.writable_count(), 2u);  // 2 and 3; 1 is full
    EXPECT_EQ(*ps.size(), kPackfileWriteLimit + 3);
    EXPECT_EQ(ps.read(3, 0, 3)->to_vector(), bytes("abc").to_vector());
    EXPECT_FALSE(fs::exists(dir / "4"));
}

TEST(Packstore, FullFileIsRetiredAndNewFilesNeverTruncateExistingOnes) {
    varn_testing::TempDir tmp;
    const auto dir = tmp.path() / "pack";
    {
        std::ofstream(dir / "1", std::ios::binary);
    }
    fs::create_directories(dir);
    std::ofstream(dir / "1", std::ios::binary).put('z');
    ::truncate((dir / "1").c_str(), static_cast<off_t>(kPackfileWriteLimit - 2));
    // A file of the next id that appeared after the load (another writer's
    // leftovers): it must survive.
    Packstore ps(tmp.path(), 1);
    ASSERT_TRUE(ps.load());
    touch(dir / "2", "keep");
    auto place = ps.store(bytes("four"));
    ASSERT_TRUE(place);
    EXPECT_EQ(*place, (std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(kPackfileWriteLimit - 2), 1}));
    EXPECT_EQ(ps.read(2, 0, 4)->to_vector(), bytes("keep").to_vector());
    auto next = ps.store(bytes("x"));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (std::pair<uint32_t, uint32_t>{4, 2}));
}

TEST(Packstore, OldBucketScanLooksAtVersionsBelowFour) {
    varn_testing::TempDir tmp;
    EXPECT_FALSE(has_old_buckets(tmp.path()));
    touch(tmp.path() / "00" / "index_00", std::string("\x04\0\0\0", 4));
    EXPECT_FALSE(has_old_buckets(tmp.path()));
    touch(tmp.path() / "01" / "index_00.new", std::string("\x03\0\0\0", 4));
    EXPECT_FALSE(has_old_buckets(tmp.path()));
    touch(tmp.path() / "01" / "index_01", std::string("\x03\0\0\0", 4));
    EXPECT_TRUE(has_old_buckets(tmp.path()));
}
