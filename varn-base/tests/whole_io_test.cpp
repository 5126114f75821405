#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "varn_base/fs/fd.hpp"
#include "varn_base/fs/replace_file.hpp"
#include "varn_base/fs/whole_io.hpp"
#include "varn_base/loop_check.hpp"
#include "varn_testing/fixtures.hpp"

namespace {

using varn_base::IoErrorKind;
namespace vfs = varn_base::fs;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

vfs::Fd open_rw(const std::filesystem::path& p) {
    return vfs::Fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Short, interrupted and stalled positional calls: the loop retries EINTR,
// continues after short transfers and names a call that moves nothing.
int g_calls = 0;
ssize_t short_interrupted_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (++g_calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::pwrite(fd, data, size < 3 ? size : 3, offset);
}
ssize_t stalled_pwrite(int, const void*, size_t, off_t) { return 0; }
ssize_t failing_pwrite(int, const void*, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}
ssize_t short_interrupted_pread(int fd, void* data, size_t size, off_t offset) {
    if (++g_calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::pread(fd, data, size < 5 ? size : 5, offset);
}

TEST(WholeIo, ShortAndInterruptedCallsMoveEverything) {
    varn_testing::TempDir dir;
    auto fd = open_rw(dir.path() / "f");
    ASSERT_TRUE(fd);
    const auto data = pattern(100);
    g_calls = 0;
    ASSERT_TRUE(vfs::pwrite_all(fd.get(), data, 10, &short_interrupted_pwrite));
    std::vector<uint8_t> back(100);
    g_calls = 0;
    ASSERT_TRUE(vfs::pread_exact(fd.get(), back, 10, &short_interrupted_pread));
    EXPECT_EQ(back, data);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 110);
}

TEST(WholeIo, FailuresAreNamed) {
    varn_testing::TempDir dir;
    auto fd = open_rw(dir.path() / "f");
    ASSERT_TRUE(fd);
    const auto data = pattern(8);

    auto stalled = vfs::pwrite_all(fd.get(), data, 0, &stalled_pwrite);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(stalled.error().to_string(), "failed to write whole buffer");

    auto failed = vfs::pwrite_all(fd.get(), data, 0, &failing_pwrite);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().raw_os_error(), ENOSPC);

    // The sequential pair, and a read past the end.
    ASSERT_TRUE(vfs::write_all(fd.get(), data));
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    std::vector<uint8_t> back(8);
    ASSERT_TRUE(vfs::read_exact(fd.get(), back));
    EXPECT_EQ(back, data);
    std::vector<uint8_t> more(1);
    auto eof = vfs::read_exact(fd.get(), more);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(eof.error().to_string(), "failed to fill whole buffer");
    auto past = vfs::pread_exact(fd.get(), back, 4);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().to_string(), "failed to fill whole buffer");
    // Nothing to move is success, even on a bad descriptor.
    EXPECT_TRUE(vfs::write_all(-1, {}));
    EXPECT_TRUE(vfs::read_exact(-1, {}));
}

TEST(WholeFileRead, SizesLinksAndSpecialFiles) {
    varn_testing::TempDir dir;
    const auto file = dir.path() / "f";
    const auto data = pattern(70'000);
    ASSERT_TRUE(vfs::replace_file(file, data, 0600));
    auto read = vfs::read_whole_file(file, true);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, data);

    std::filesystem::create_symlink(file, dir.path() / "link");
    auto followed = vfs::read_whole_file(dir.path() / "link", true);
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed, data);
    auto refused = vfs::read_file(dir.path() / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().raw_os_error(), ELOOP);

    // A FIFO without a writer must not hang the read.
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto fifo_read = vfs::read_file(fifo);
    ASSERT_FALSE(fifo_read);
    EXPECT_EQ(fifo_read.error().kind(), IoErrorKind::InvalidInput);

    auto missing = vfs::read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(LoopCheck, FindsEveryLoopAndLetsChainsEnd) {
    // A chain of `lead` distinct positions that then cycles through `cycle`
    // positions: the check answers within a bounded number of steps.
    for (uint32_t lead : {0u, 1u, 5u, 64u}) {
        for (uint32_t cycle : {1u, 2u, 3u, 17u, 100u}) {
            varn_base::LoopCheck<uint32_t> check;
            uint32_t steps = 0;
            bool found = false;
            for (; steps < 4 * (lead + cycle) + 4 && !found; ++steps) {
                const uint32_t at = steps < lead ? steps : lead + (steps - lead) % cycle;
                found = check.revisits(at);
            }
            EXPECT_TRUE(found) << lead << " " << cycle;
        }
    }
    varn_base::LoopCheck<uint32_t> straight;
    for (uint32_t i = 0; i < 10'000; ++i) ASSERT_FALSE(straight.revisits(i));
}

}  // namespace
