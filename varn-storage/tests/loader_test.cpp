#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "varn_storage/loader.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::defragment;
using varn_base::Task;
using varn_testing::TempDir;
using varn_testing::TestRuntime;

namespace {

std::filesystem::path write_file(const TempDir& dir, const char* name, size_t n) {
    auto p = dir.path() / name;
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    return p;
}

struct Outcome {
    std::expected<LoadedFile, varn_base::IoError> loaded;
    size_t free_after;
};

Task<Outcome> load(std::filesystem::path p, concurrency::PermitPools* pools) {
    auto r = co_await load_file_bytes(std::move(p), *pools);
    co_return Outcome{std::move(r), pools->memory_permits()->available_permits()};
}

}  // namespace

TEST(LoadFileBytes, ReadsEveryFileUnderPermitsForItsSize) {
    TestRuntime t;
    TempDir dir;
    concurrency::PermitPools pools;
    const std::pair<size_t, uint32_t> cases[] = {
        {1, 4}, {4'194'304, 4096}, {4'194'305, 4097}, {9'000'000, 8790}};
    for (auto [size, permits] : cases) {
        auto path = write_file(dir, "f", size);
        auto o = t.run(load(path, &pools)).value();
        ASSERT_TRUE(o.loaded.has_value()) << size;
        EXPECT_EQ(o.loaded->content.size(), size);
        EXPECT_EQ(o.loaded->content.data()[size - 1], static_cast<uint8_t>((size - 1) * 7));
        ASSERT_TRUE(o.loaded->permit.has_value());
        EXPECT_EQ(o.loaded->permit->count(), permits) << size;
    }
    EXPECT_EQ(pools.memory_permits()->available_permits(), concurrency::MEMORY_PERMITS_TOTAL);
}

TEST(LoadFileBytes, EmptyAndMissingFilesHoldNoPermit) {
    TestRuntime t;
    TempDir dir;
    concurrency::PermitPools pools;
    auto empty = t.run(load(write_file(dir, "e", 0), &pools)).value();
    ASSERT_TRUE(empty.loaded.has_value());
    EXPECT_TRUE(empty.loaded->content.empty());
    EXPECT_FALSE(empty.loaded->permit.has_value());

    auto missing = t.run(load(dir.path() / "nope", &pools)).value();
    ASSERT_FALSE(missing.loaded.has_value());
    EXPECT_EQ(missing.loaded.error().kind(), varn_base::IoErrorKind::NotFound);
    EXPECT_EQ(missing.free_after, concurrency::MEMORY_PERMITS_TOTAL);
}

TEST(ReadExactAt, AFileShorterThanItsMeasureFailsToFill) {
    TempDir dir;
    auto path = write_file(dir, "short", 50);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out(100);
    auto r = read_exact_at(fd, out);
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), varn_base::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
}
