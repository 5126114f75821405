#include "varn_base/fs/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_base::fs;
using varn_base::IoErrorKind;
namespace stdfs = std::filesystem;

namespace {

mode_t mode_of(const stdfs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A working copy "wc" beside a folder "outside" that links inside it point to:
//   wc/dlink -> outside        (a directory link)
//   wc/flink -> outside/file   (a file link)
//   wc/real/x, wc/real/inner -> outside
// How the suite resolves: openat2, the per-component walk, or openat2 that
// a seccomp filter refuses with EPERM (the walk must take over).
enum class Walk { Openat2, PerComponent, Openat2Refused };

long refuse_openat2(int, const char*, const ::open_how*, size_t) {
    errno = EPERM;
    return -1;
}

class Beneath : public ::testing::TestWithParam<Walk> {
protected:
    void SetUp() override {
        if (GetParam() == Walk::Openat2Refused) varn_base::fs::set_openat2_call(refuse_openat2);
        wc = tmp.path() / "wc";
        out = tmp.path() / "outside";
        stdfs::create_directories(out / "sub");
        stdfs::create_directories(wc / "real");
        std::ofstream(out / "file") << "outside";
        std::ofstream(out / "sub" / "file") << "outside";
        ::chmod((out / "file").c_str(), 0444);
        std::ofstream(wc / "real" / "x") << "x";
        stdfs::create_directory_symlink(out, wc / "dlink");
        stdfs::create_symlink(out / "file", wc / "flink");
        stdfs::create_directory_symlink(out, wc / "real" / "inner");
        auto r = BeneathRoot::open(wc, GetParam() == Walk::PerComponent ? Resolve::PerComponent : Resolve::Auto);
        ASSERT_TRUE(r.has_value());
        root.emplace(std::move(*r));
    }
    void TearDown() override {
        ::chmod((out / "file").c_str(), 0644);
        varn_base::fs::set_openat2_call(nullptr);
    }

    // Everything outside is exactly as set up.
    void expect_outside_untouched() {
        EXPECT_TRUE(stdfs::exists(out / "sub" / "file"));
        EXPECT_TRUE(stdfs::exists(out / "file"));
        EXPECT_EQ(mode_of(out / "file"), 0444);
        EXPECT_EQ(stdfs::file_size(out / "file"), 7u);
        std::set<std::string> names;
        for (auto& e : stdfs::directory_iterator(out)) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"file", "sub"}));
    }

    varn_testing::TempDir tmp;
    stdfs::path wc, out;
    std::optional<BeneathRoot> root;
};

TEST_P(Beneath, NothingReachesThroughALink) {
    EXPECT_FALSE(root->open("dlink/sub/file", O_RDONLY));
    EXPECT_FALSE(root->open("flink", O_RDONLY));
    EXPECT_FALSE(root->open("flink", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_FALSE(root->open("dlink/new", O_WRONLY | O_CREAT, 0644));
    EXPECT_FALSE(root->open("dlink", O_PATH));
    EXPECT_FALSE(root->open_dir("dlink"));
    EXPECT_FALSE(root->open_dir("real/inner/sub"));
    EXPECT_FALSE(root->create_dir_all("dlink/made"));
    EXPECT_FALSE(root->create_dir_all("real/inner/made/deeper"));
    EXPECT_FALSE(root->unlink("dlink/sub/file"));
    EXPECT_FALSE(root->remove_tree("dlink/sub"));
    EXPECT_FALSE(root->rmdir("dlink/sub"));
    EXPECT_FALSE(root->chmod("flink", 0644));
    EXPECT_FALSE(root->chmod("dlink/file", 0644));
    EXPECT_FALSE(root->rename("dlink/file", "real/stolen"));
    EXPECT_FALSE(root->rename("real/x", "dlink/x"));
    EXPECT_FALSE(root->lstat("dlink/file"));
    EXPECT_FALSE(root->list("dlink", [](std::string_view) { return true; }));
    auto loop = root->open("dlink/sub/file", O_RDONLY);
    EXPECT_EQ(loop.error().raw_os_error(), ELOOP);
    auto dir_loop = root->create_dir_all("dlink/made");
    EXPECT_EQ(dir_loop.error().raw_os_error(), ELOOP);
    expect_outside_untouched();
    EXPECT_TRUE(stdfs::exists(wc / "real" / "x"));
}

TEST_P(Beneath, WholeFileWritesReplaceALinkAndStayInside) {
    const std::string_view body = "content";
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto replaced = root->write_file("flink", bytes, true);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
    EXPECT_EQ(entry_kind(replaced->st_mode), EntryKind::File);
    EXPECT_EQ(stdfs::file_size(wc / "flink"), body.size());
    EXPECT_FALSE(root->write_file("dlink/new", bytes, false));
    ASSERT_EQ(::mkfifo((wc / "real" / "pipe").c_str(), 0644), 0);
    auto fifo = root->write_file("real/pipe", bytes, false);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_TRUE(root->write_file("real/x", bytes, false));
    EXPECT_EQ(stdfs::file_size(wc / "real" / "x"), body.size());
    expect_outside_untouched();
}

TEST_P(Beneath, LinksThemselvesAreRemovedNotFollowed) {
    auto st = root->lstat("flink");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(entry_kind(st->st_mode), EntryKind::Symlink);
    EXPECT_TRUE(root->unlink("flink"));
    EXPECT_TRUE(root->remove_tree("dlink"));
    // A tree holding a link to outside: the link goes, its target stays.
    std::ofstream(wc / "real" / "deep") << "d";
    stdfs::create_directories(wc / "real" / "a" / "b");
    EXPECT_TRUE(root->remove_tree("real"));
    EXPECT_FALSE(stdfs::exists(wc / "real"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(wc / "flink")));
    expect_outside_untouched();
}

TEST_P(Beneath, WorksInsideTheRoot) {
    ASSERT_TRUE(root->create_dir_all("made/a/b"));
    ASSERT_TRUE(root->create_dir_all("made/a/b"));  // existing is fine
    EXPECT_TRUE(stdfs::is_directory(wc / "made" / "a" / "b"));
    auto f = root->open("made/a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(::write(f->get(), "hi", 2), 2);
    ASSERT_TRUE(root->rename("made/a/b/new", "made/moved"));
    EXPECT_EQ(stdfs::file_size(wc / "made" / "moved"), 2u);
    ASSERT_TRUE(root->chmod("made/moved", 0640));
    EXPECT_EQ(mode_of(wc / "made" / "moved"), 0640);
    ASSERT_TRUE(root->chmod("", 0750));
    EXPECT_EQ(mode_of(wc), 0750);
    std::set<std::string> names;
    ASSERT_TRUE(root->list("made", [&](std::string_view n) {
        names.emplace(n);
        return true;
    }));
    EXPECT_EQ(names, (std::set<std::string>{"a", "moved"}));
    EXPECT_TRUE(root->unlink("made/moved"));
    EXPECT_TRUE(root->rmdir("made/a/b"));
    EXPECT_FALSE(root->rmdir("made"));  // not empty
    EXPECT_TRUE(root->remove_tree("made"));
    EXPECT_FALSE(stdfs::exists(wc / "made"));
    // A file on the way is no directory.
    EXPECT_FALSE(root->create_dir_all("real/x/sub"));
    auto gone = root->lstat("missing/file");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
}

TEST_P(Beneath, DeepTreeIsRemovedWithoutRecursion) {
    std::string rel = "deep";
    for (int i = 0; i < 200; ++i) rel += "/d";
    ASSERT_TRUE(root->create_dir_all(rel));
    ASSERT_TRUE(root->open(rel + "/f", O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(root->remove_tree("deep"));
    EXPECT_FALSE(stdfs::exists(wc / "deep"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(Walk::Openat2, Walk::PerComponent, Walk::Openat2Refused),
                         [](const auto& info) {
                             return info.param == Walk::Openat2        ? "Auto"
                                    : info.param == Walk::PerComponent ? "PerComponent"
                                                                       : "Openat2Refused";
                         });

TEST(BeneathPaths, ClimbingAndAbsolutePathsAreRefused) {
    varn_testing::TempDir tmp;
    auto root = BeneathRoot::open(tmp.path());
    ASSERT_TRUE(root.has_value());
    for (const char* bad : {"..", "../x", "a/../../x", "a/..", "/etc/passwd", "//x"}) {
        auto r = root->open(bad, O_RDONLY);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << bad;
        EXPECT_FALSE(root->create_dir_all(bad)) << bad;
    }
    EXPECT_EQ(root->open(std::string_view("a\0b", 3), O_RDONLY).error().kind(), IoErrorKind::InvalidInput);
    // Empty and "." components are skipped.
    ASSERT_TRUE(root->create_dir_all("./a//b/"));
    EXPECT_TRUE(stdfs::is_directory(tmp.path() / "a" / "b"));

    struct Case {
        stdfs::path absolute;
        std::optional<std::string> rel;
    };
    const Case cases[] = {
        {tmp.path(), ""},
        {tmp.path() / "a" / "b", "a/b"},
        {tmp.path() / "a" / "." / "b/", "a/b"},
        {tmp.path() / "a" / ".." / "b", "b"},
        {tmp.path() / ".." / "x", std::nullopt},
        {tmp.path().string() + "x/y", std::nullopt},
        {"/elsewhere", std::nullopt},
        {"relative/a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = root->relative(c.absolute);
        if (c.rel) {
            ASSERT_TRUE(r.has_value()) << c.absolute;
            EXPECT_EQ(*r, *c.rel) << c.absolute;
        } else {
            EXPECT_FALSE(r.has_value()) << c.absolute;
        }
    }
}

TEST(EntryKind, OnlyRegularFilesAreFiles) {
    struct Case {
        mode_t mode;
        EntryKind kind;
    };
    for (auto c : {Case{S_IFREG | 0644, EntryKind::File}, Case{S_IFDIR | 0755, EntryKind::Directory},
                   Case{S_IFLNK | 0777, EntryKind::Symlink}, Case{S_IFIFO | 0644, EntryKind::Other},
                   Case{S_IFSOCK | 0755, EntryKind::Other}, Case{S_IFCHR | 0666, EntryKind::Other},
                   Case{S_IFBLK | 0660, EntryKind::Other}})
        EXPECT_EQ(entry_kind(c.mode), c.kind) << std::oct << c.mode;
}

}  // namespace
