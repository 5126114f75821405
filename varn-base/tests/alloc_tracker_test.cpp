#include "alloc_tracker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

using varn_base::allocator::detail::AllocationRecord;
using varn_base::allocator::detail::kFrameSlots;
using varn_base::allocator::detail::kReleaseSize;
using varn_base::allocator::detail::Tracker;

namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("varn_tracker_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Decodes the dump byte by byte as little-endian numbers, independent of the
// writer's in-memory layout.
std::vector<AllocationRecord> read_dump(const fs::path& path, std::size_t* bytes = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes) *bytes = data.size();
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
        return v;
    };
    std::vector<AllocationRecord> out;
    for (std::size_t off = 0; off + 96 <= data.size(); off += 96) {
        AllocationRecord r{};
        r.time_us = u64(off);
        r.address = u64(off + 8);
        r.size = u64(off + 16);
        r.frame_count = u64(off + 24);
        for (std::size_t i = 0; i < kFrameSlots; ++i) r.frames[i] = u64(off + 32 + 8 * i);
        out.push_back(r);
    }
    return out;
}

void* fake(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// Filled slots come first; the rest are zero.
bool frames_compact(const AllocationRecord& r) {
    std::size_t i = 0;
    while (i < kFrameSlots && r.frames[i] != 0) ++i;
    for (; i < kFrameSlots; ++i)
        if (r.frames[i] != 0) return false;
    return true;
}

[[gnu::noinline]] void record_alloc_here(Tracker& t, void* block, std::size_t size) {
    t.record_alloc(block, size);
    asm volatile("" ::: "memory");
}

}  // namespace

TEST(AllocationTracker, AllocationAndReleaseGiveTwoRecordsWithTheSameAddress) {
    const fs::path dir = fresh_dir("pair");
    const fs::path dump = dir / "allocations.dmp";
    {
        Tracker t(dump.string());
        record_alloc_here(t, fake(0x1000), 24);
        t.record_release(fake(0x1000));
        ASSERT_TRUE(t.wait_written(std::chrono::seconds(20)));
    }
    std::size_t bytes = 0;
    const auto recs = read_dump(dump, &bytes);
    ASSERT_EQ(bytes, 2u * 96);
    EXPECT_EQ(recs[0].address, 0x1000u);
    EXPECT_EQ(recs[0].size, 24u);
    EXPECT_EQ(recs[1].address, 0x1000u);
    EXPECT_EQ(recs[1].size, 18446744073709551615ull);
    for (const auto& r : recs) {
        EXPECT_EQ(r.frame_count, 8u);
        EXPECT_NE(r.frames[0], 0u);
        EXPECT_TRUE(frames_compact(r));
    }
    EXPECT_LE(recs[0].time_us, recs[1].time_us);
    // The recording routines' own frames are skipped: the innermost slot is
    // the return address inside the function that asked for the record.
    const auto here = reinterpret_cast<std::uintptr_t>(&record_alloc_here);
    EXPECT_GT(recs[0].frames[0], here);
    EXPECT_LT(recs[0].frames[0], here + 1024);
    fs::remove_all(dir);
}

TEST(AllocationTracker, ReallocationWritesReleaseThenAllocationWithOneStack) {
    struct Case {
        std::uintptr_t old_block, new_block;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expect;  // address, size
    };
    const Case cases[] = {
        {0x2000, 0x3000, {{0x2000, kReleaseSize}, {0x3000, 64}}},  // moved
        {0x2000, 0x2000, {{0x2000, kReleaseSize}, {0x2000, 64}}},  // in place
        {0, 0x3000, {{0x3000, 64}}},                               // from nothing
        {0x2000, 0, {{0x2000, kReleaseSize}}},                     // failed: the release still counts
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        const fs::path dir = fresh_dir("realloc");
        const fs::path dump = dir / "allocations.dmp";
        {
            Tracker t(dump.string());
            t.record_realloc(fake(c.old_block), fake(c.new_block), 64);
            ASSERT_TRUE(t.wait_written(std::chrono::seconds(20)));
        }
        const auto recs = read_dump(dump);
        ASSERT_EQ(recs.size(), c.expect.size()) << std::hex << c.old_block << " -> " << c.new_block;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].address, c.expect[i].first);
            EXPECT_EQ(recs[i].size, c.expect[i].second);
            EXPECT_EQ(recs[i].frame_count, 8u);
        }
        if (recs.size() == 2) {
            EXPECT_EQ(recs[0].time_us, recs[1].time_us);
            EXPECT_EQ(0, std::memcmp(recs[0].frames, recs[1].frames, sizeof recs[0].frames));
        }
        fs::remove_all(dir);
    }
}

TEST(AllocationTracker, RecordsOfEachThreadKeepTheirOrder) {
    const fs::path dir = fresh_dir("threads");
    const fs::path dump = dir / "allocations.dmp";
    constexpr std::uintptr_t kThreads = 8, kEach = 2000;
    {
        Tracker t(dump.string());
        std::vector<std::thread> threads;
        for (std::uintptr_t th = 0; th < kThreads; ++th)
            threads.emplace_back([&t, th] {
                for (std::uintptr_t i = 1; i <= kEach; ++i) t.record_alloc(fake((th << 32) | i), 8);
            });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(t.wait_written(std::chrono::seconds(60)));
    }
    const auto recs = read_dump(dump);
    ASSERT_EQ(recs.size(), kThreads * kEach);
    std::vector<std::uint64_t> next(kThreads, 1), last_time(kThreads, 0);
    for (const auto& r : recs) {
        const auto th = r.address >> 32;
        ASSERT_LT(th, kThreads);
        EXPECT_EQ(r.address & 0xffffffffu, next[th]++);
        EXPECT_GE(r.time_us, last_time[th]);
        last_time[th] = r.time_us;
    }
    fs::remove_all(dir);
}

TEST(AllocationTracker, UncreatableFileDropsRecordsAndGoesOn) {
    const fs::path dir = fresh_dir("nofile");
    const fs::path dump = dir / "missing" / "allocations.dmp";
    Tracker t(dump.string());
    t.record_alloc(fake(0x10), 1);
    EXPECT_TRUE(t.wait_written(std::chrono::seconds(20)));
    t.record_release(fake(0x10));  // after the writer has gone
    EXPECT_TRUE(t.wait_written(std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(dump));
    fs::remove_all(dir);
}

TEST(AllocationTracker, ExistingFileIsTruncated) {
    const fs::path dir = fresh_dir("truncate");
    const fs::path dump = dir / "allocations.dmp";
    std::ofstream(dump) << std::string(1000, 'x');
    {
        Tracker t(dump.string());
        t.record_release(fake(0x20));
        ASSERT_TRUE(t.wait_written(std::chrono::seconds(20)));
    }
    EXPECT_EQ(fs::file_size(dump), 96u);
    fs::remove_all(dir);
}
