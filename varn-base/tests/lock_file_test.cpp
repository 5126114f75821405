#include "varn_base/fs/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "varn_testing/fixtures.hpp"

using namespace varn_base::fs;
using varn_base::IoErrorKind;
namespace fs = std::filesystem;

namespace {
LockOptions try_lock() {
    return LockOptions{LockWait::Try, [] {}};
}
}  // namespace

TEST(LockFile, FileLockCreatesLockBesideFileInCanonicalDir) {
    varn_testing::TempDir dir;
    fs::create_directories(dir.path() / "cfg");
    auto lock = acquire_file_lock(dir.path() / "cfg" / ".." / "cfg" / "x.toml");
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::exists(dir.path() / "cfg" / "x.toml.lock"));
    EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "x.toml"));
    // The same file written another way is the same lock.
    auto second = acquire_file_lock(dir.path() / "cfg" / "x.toml", try_lock());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::WouldBlock);
    lock->release();
    EXPECT_TRUE(acquire_file_lock(dir.path() / "cfg" / "x.toml", try_lock()).has_value());
}

TEST(LockFile, Failures) {
    varn_testing::TempDir dir;
    for (fs::path p : {fs::path("/"), dir.path() / "..", fs::path("")}) {
        auto r = acquire_file_lock(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().to_string(), "Acquiring file lock on path with no file") << p;
    }
    auto no_dir = acquire_dir_lock(dir.path() / "missing");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().kind(), IoErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    auto no_parent = acquire_file_lock(dir.path() / "missing" / "x.toml");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().kind(), IoErrorKind::NotFound);

    // Neither open works: exactly two passes with one pause between them.
    fs::create_directories(dir.path() / "ro");
    int pauses = 0;
    LockOptions counted{LockWait::Block, [&] { ++pauses; }};
    auto r = open_and_lock(dir.path() / "ro" / "nodir" / "lock", counted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(pauses, 1);
    // Through the file form the message names the lock path in debug form.
    // (a dangling link into a missing folder: neither open can succeed, even as root)
    fs::create_symlink(dir.path() / "gone" / "target", dir.path() / "blocker.toml.lock");
    auto wrapped = acquire_file_lock(dir.path() / "blocker.toml", counted);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(wrapped.error().to_string(),
              "Failed to acquire lock file \"\"" + (fs::canonical(dir.path()) / "blocker.toml.lock").string() + "\"\"");
    EXPECT_EQ(pauses, 2);
}

TEST(LockFile, NeverCreatesThroughALink) {
    varn_testing::TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_symlink(dir.path() / "elsewhere" / "victim", dir.path() / "lock");
    LockOptions quick{LockWait::Block, [] {}};
    EXPECT_FALSE(acquire_dir_lock(dir.path(), quick).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "victim"));
}

// Whatever other than a regular file sits at the lock path fails at once:
// a FIFO would otherwise hang the open, a link would move the lock elsewhere.
TEST(LockFile, OnlyARegularFileAtTheLockPath) {
    varn_testing::TempDir dir;
    LockOptions quick{LockWait::Block, [] {}};
    std::ofstream(dir.path() / "real") << "x";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"link to a regular file", [&](const fs::path& p) { fs::create_symlink(dir.path() / "real", p); }},
        {"socket",
         [](const fs::path& p) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(s, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.native().size(), sizeof(addr.sun_path));
             std::copy(p.native().begin(), p.native().end(), addr.sun_path);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
             ::close(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sub = dir.path() / (std::string("d") + std::to_string(&c - cases));
        fs::create_directory(sub);
        c.plant(sub / "lock");
        auto r = acquire_dir_lock(sub, quick);
        ASSERT_FALSE(r.has_value());
        c.plant(sub / "x.toml.lock");
        auto wrapped = acquire_file_lock(sub / "x.toml", quick);
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error().to_string().rfind("Failed to acquire lock file ", 0), 0u);
    }
    // The linked-to file was not truncated.
    EXPECT_EQ(fs::file_size(dir.path() / "real"), 1u);
}

TEST(LockFile, ExistingContentIsKept) {
    varn_testing::TempDir dir;
    std::ofstream(dir.path() / "lock") << "keep";
    {
        auto lock = acquire_dir_lock(dir.path());
        ASSERT_TRUE(lock.has_value());
    }
    std::ifstream in(dir.path() / "lock");
    std::string body;
    in >> body;
    EXPECT_EQ(body, "keep");
}

TEST(LockFile, SecondHandleInSameProcessWaits) {
    varn_testing::TempDir dir;
    auto first = acquire_dir_lock(dir.path());
    ASSERT_TRUE(first.has_value());
    auto second = acquire_dir_lock(dir.path(), try_lock());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::WouldBlock);
    *first = LockFile(-1);
    EXPECT_TRUE(acquire_dir_lock(dir.path(), try_lock()).has_value());
}

TEST(LockFile, ContentionBetweenTwoProcesses) {
    varn_testing::TempDir dir;
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto lock = acquire_dir_lock(dir.path());
        char c = lock.has_value() ? 'L' : 'E';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);  // hold until told to let go
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    auto busy = acquire_dir_lock(dir.path(), try_lock());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), IoErrorKind::WouldBlock);
    c = 'x';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    // A blocking request completes once the other process is gone.
    auto mine = acquire_dir_lock(dir.path());
    EXPECT_TRUE(mine.has_value());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}
