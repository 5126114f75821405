#include "varn_base/grow_vec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <random>
#include <ranges>
#include <string>
#include <vector>

using varn_base::GrowVec;
using varn_base::IoErrorKind;

namespace {

namespace fs = std::filesystem;

static_assert(std::forward_iterator<GrowVec<std::uint32_t, 4>::iterator>);
static_assert(std::forward_iterator<GrowVec<std::uint32_t, 4>::const_iterator>);
static_assert(std::ranges::forward_range<const GrowVec<std::uint32_t, 4>&>);

// The element shapes the stores keep: 96-byte entries aligned to 8 and
// 80-byte entries of plain bytes.
struct Entry96 {
    std::uint64_t words[12];
    friend bool operator==(const Entry96&, const Entry96&) = default;
};
struct Entry80 {
    unsigned char bytes[80];
    friend bool operator==(const Entry80&, const Entry80&) = default;
};
static_assert(sizeof(Entry96) == 96 && alignof(Entry96) == 8);
static_assert(sizeof(Entry80) == 80 && alignof(Entry80) == 1);

Entry96 entry96(std::uint64_t seed) {
    Entry96 e{};
    for (std::uint64_t i = 0; i < 12; ++i) e.words[i] = seed * 1000 + i;
    return e;
}
Entry80 entry80(std::uint64_t seed) {
    Entry80 e{};
    for (std::size_t i = 0; i < 80; ++i) e.bytes[i] = static_cast<unsigned char>(seed + i);
    return e;
}

class TempFile {
public:
    explicit TempFile(const std::string& name)
        : path_(fs::temp_directory_path() / ("varn_growvec_" + std::to_string(::getpid()) + "_" + name)) {
        fs::remove(path_);
    }
    ~TempFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }
    int open(int flags) const { return ::open(path_.c_str(), flags | O_CLOEXEC, 0644); }

private:
    fs::path path_;
};

template <class V>
std::vector<std::uint32_t> values(const V& v) {
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

}  // namespace

TEST(GrowVec, PushFillsAChunkBeforeTakingTheNext) {
    GrowVec<std::uint32_t, 8> v;
    EXPECT_EQ(v.len(), 0u);
    EXPECT_EQ(v.chunk_count(), 0u);
    EXPECT_EQ(v.last(), 0u);
    for (std::uint32_t i = 0; i < 8; ++i) v.push(i);
    EXPECT_EQ(v.chunk_count(), 1u);
    EXPECT_EQ(v.last(), 8u);
    EXPECT_EQ(v.len(), 8u);
    v.push(8);
    EXPECT_EQ(v.chunk_count(), 2u);
    EXPECT_EQ(v.last(), 1u);
    EXPECT_EQ(v.len(), 9u);
    std::vector<std::uint32_t> expect(9);
    std::iota(expect.begin(), expect.end(), 0u);
    EXPECT_EQ(v.to_vec(), expect);
    EXPECT_EQ(values(v.iter()), expect);
}

TEST(GrowVec, InsertAtFrontCarriesAcrossEveryChunkBoundary) {
    constexpr std::size_t N = 4;
    GrowVec<std::uint32_t, N> v;
    for (std::uint32_t i = 1; i <= 2 * N + 1; ++i) v.push(i);  // three chunks
    ASSERT_EQ(v.chunk_count(), 3u);
    v.insert(0, 100);
    EXPECT_EQ(v.len(), 2 * N + 2);
    // Former last of chunk 0 (4) now opens chunk 1; former last of chunk 1 (8)
    // opens chunk 2.
    EXPECT_EQ(v.get(N), 4u);
    EXPECT_EQ(v.get(2 * N), 8u);
    EXPECT_EQ(v.to_vec(), (std::vector<std::uint32_t>{100, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(GrowVec, InsertPositionsAgreeWithAContiguousArray) {
    constexpr std::size_t N = 4;
    struct Case {
        std::size_t initial;
        std::size_t position;
    };
    const Case cases[] = {
        {0, 0},          // into an empty vector
        {5, 5},          // at the length: a push
        {8, 8},          // at the length of full chunks: a new chunk
        {4, 3},          // last slot of a full chunk: its old last carries on
        {8, 3},          // same, with a later full chunk to carry into
        {8, 4},          // first slot of the second chunk
        {9, 6},          // middle, last chunk partly used
        {12, 0},         // front, all chunks full: a new chunk takes the carry
        {11, 10},        // the last element of a partial chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.initial << " insert at " << c.position);
        GrowVec<std::uint32_t, N> v;
        std::vector<std::uint32_t> model;
        for (std::uint32_t i = 0; i < c.initial; ++i) {
            v.push(i + 1);
            model.push_back(i + 1);
        }
        v.insert(c.position, 999);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(c.position), 999);
        EXPECT_EQ(v.to_vec(), model);
        EXPECT_EQ(v.len(), model.size());
        EXPECT_EQ(v.chunk_count(), (model.size() + N - 1) / N);
    }
}

TEST(GrowVec, RandomInsertsKeepTheOrderOfAContiguousArray) {
    std::mt19937 rng(7);
    GrowVec<std::uint32_t, 8> v;
    std::vector<std::uint32_t> model;
    for (std::uint32_t i = 0; i < 600; ++i) {
        const std::size_t pos = std::uniform_int_distribution<std::size_t>(0, model.size())(rng);
        v.insert(pos, i);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), i);
    }
    EXPECT_EQ(v.to_vec(), model);
    for (std::uint32_t h = 0; h < model.size(); ++h) ASSERT_EQ(v.get(h), model[h]);
}

TEST(GrowVec, GetGivesTheElementInPlace) {
    GrowVec<Entry96, 32> v;
    for (std::uint64_t i = 0; i < 40; ++i) v.push(entry96(i));
    v.get(33).words[0] = 7;
    EXPECT_EQ(v.to_vec()[33].words[0], 7u);
    const auto& cv = v;
    EXPECT_EQ(cv.get(39), entry96(39));
    // A sorted index: handles ordered by the elements they point at.
    std::vector<std::uint32_t> index(40);
    std::iota(index.begin(), index.end(), 0u);
    std::stable_sort(index.begin(), index.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return v.get(a).words[1] > v.get(b).words[1]; });
    EXPECT_EQ(index.front(), 39u);
    EXPECT_EQ(index.back(), 0u);
}

TEST(GrowVec, WriteThenReadGivesTheSameElementsAndChunks) {
    struct Case {
        std::size_t count;
        std::size_t chunks;
        std::size_t last;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {32, 1, 32}, {64, 2, 32}, {65, 3, 1}, {100, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        GrowVec<Entry96, 32> v;
        for (std::uint64_t i = 0; i < c.count; ++i) v.push(entry96(i));
        TempFile f("roundtrip96");
        {
            const int fd = f.open(O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(v.write_to(fd).has_value());
            ::close(fd);
        }
        EXPECT_EQ(fs::file_size(f.path()), c.count * 96);
        const int fd = f.open(O_RDONLY);
        ASSERT_GE(fd, 0);
        auto back = GrowVec<Entry96, 32>::read_from(fd, c.count);
        ::close(fd);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->chunk_count(), c.chunks);
        EXPECT_EQ(back->last(), c.last);
        EXPECT_EQ(back->to_vec(), v.to_vec());
    }
}

TEST(GrowVec, FileBytesAreTheElementsInIndexOrder) {
    GrowVec<Entry80, 8> v;
    for (std::uint64_t i = 0; i < 11; ++i) v.push(entry80(i));
    TempFile f("bytes80");
    const int fd = f.open(O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(v.write_to(fd).has_value());
    std::vector<unsigned char> bytes(11 * 80);
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(0, std::memcmp(&bytes[i * 80], entry80(i).bytes, 80)) << i;

    GrowVec<std::uint32_t, 4> handles;
    for (std::uint32_t h : {0x01020304u, 5u}) handles.push(h);
    TempFile g("handles");
    const int gfd = g.open(O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(handles.write_to(gfd).has_value());
    std::array<unsigned char, 8> raw{};
    ASSERT_EQ(::pread(gfd, raw.data(), raw.size(), 0), 8);
    ::close(gfd);
    EXPECT_EQ(raw, (std::array<unsigned char, 8>{4, 3, 2, 1, 5, 0, 0, 0}));  // little-endian
}

TEST(GrowVec, ReadingPastTheEndFailsWithTheFixedText) {
    // Files one byte short of a full chunk, of a partial last chunk, and empty.
    struct Case {
        std::size_t file_bytes;
        std::size_t count;
    };
    const Case cases[] = {{2 * 8 * 4 - 1, 16}, {17 * 4 - 1, 17}, {0, 1}, {8 * 4, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_bytes << " bytes for " << c.count);
        TempFile f("short");
        {
            const int fd = f.open(O_WRONLY | O_CREAT | O_TRUNC);
            std::vector<unsigned char> bytes(c.file_bytes, 0x11);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        }
        const int fd = f.open(O_RDONLY);
        auto r = GrowVec<std::uint32_t, 8>::read_from(fd, c.count);
        ::close(fd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
        EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
    }
}

TEST(GrowVec, OperatingSystemErrorsAreReturned) {
    GrowVec<std::uint32_t, 8> v;
    v.push(1);
    {
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto r = v.write_to(fd);
        ::close(fd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
        EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
    }
    {
        const int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto r = GrowVec<std::uint32_t, 8>::read_from(fd, 4);
        ::close(fd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().raw_os_error(), EISDIR);
    }
    // An empty vector writes nothing, so it succeeds even on a closed file.
    EXPECT_TRUE((GrowVec<std::uint32_t, 8>{}.write_to(-1).has_value()));
}

TEST(GrowVec, MovedFromVectorIsEmpty) {
    GrowVec<std::uint32_t, 4> a;
    for (std::uint32_t i = 0; i < 6; ++i) a.push(i);
    GrowVec<std::uint32_t, 4> b(std::move(a));
    EXPECT_EQ(a.len(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.len(), 6u);
    a = std::move(b);
    EXPECT_EQ(a.len(), 6u);
    EXPECT_EQ(a.get(5), 5u);
}

using GrowVecDeathTest = testing::Test;

TEST(GrowVecDeathTest, ProgrammingErrorsStopWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GrowVec<std::uint32_t, 4> v;
    for (std::uint32_t i = 0; i < 3; ++i) v.push(i);
    EXPECT_DEATH(v.insert(5, 1), "insertion index \\(is 5\\) should be <= len \\(is 3\\)");
    // Handle 4 lies in chunk 1, which does not exist: no read outside the vector.
    EXPECT_DEATH((void)v.get(4), "index out of range");
    EXPECT_DEATH((void)v.get(0xffffffffu), "index out of range");
}
