#include "varn_revision/util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "varn_revision/fs/os.hpp"
#include "varn_testing/fixtures.hpp"

namespace vr = varn_revision;
using vr::util::LogHook;
using vr::util::RepoPath;
namespace util = vr::util;
namespace fs = std::filesystem;
namespace os = vr::fs::os;

namespace {

struct Captured {
    std::vector<std::string> lines;
    util::LogHook hook() {
        return util::LogHook{util::LogLevel::Debug,
                             [this](util::LogLevel level, std::string_view target, std::string_view m) {
                                 EXPECT_EQ(level, util::LogLevel::Debug);
                                 EXPECT_EQ(target, "varn_revision::util::fs");
                                 lines.emplace_back(m);
                             }};
    }
};

void touch(const fs::path& p, std::string_view body = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(FindCaseVariation, Table) {
    varn_testing::TempDir dir;
    const auto& r = dir.path();
    touch(r / "Dir" / "File.TXT");
    touch(r / "exact" / "Name");
    touch(r / "exact" / "NAME");
    touch(r / "two" / "x.txt");
    touch(r / "two" / "X.TXT");
    touch(r / "fork" / "ab" / "only.txt");
    fs::create_directories(r / "fork" / "AB");
    touch(r / "both" / "ab" / "f");
    touch(r / "both" / "AB" / "f");
    touch(r / "\xC3\x84rger" / "f");

    struct Case {
        const char* find;
        const char* want;     // null: an error
        const char* message;  // the error's text
    };
    const Case cases[] = {
        {"Dir/File.TXT", "Dir/File.TXT", nullptr},
        {"dir/file.txt", "Dir/File.TXT", nullptr},
        {"exact/Name", "exact/Name", nullptr},
        {"", "", nullptr},
        {"dir/missing", nullptr, "Matching file not found"},
        {"two/x.TXT", nullptr, "Ambiguous case variations for path two/x.TXT"},
        {"fork/Ab/only.txt", "fork/ab/only.txt", nullptr},
        {"fork/AB/only.txt", nullptr, "Matching file not found"},  // the exact match wins
        {"both/Ab/F", nullptr, "Ambiguous case variations found for path both/Ab/F"},
        {"\xC3\xA4RGER/F", "\xC3\x84rger/f", nullptr},
        {"../etc", nullptr, "Matching file not found"},
    };
    for (const auto& c : cases) {
        auto got = util::find_case_variation(r, RepoPath::from_str(c.find));
        if (c.want != nullptr) {
            ASSERT_TRUE(got.has_value()) << c.find << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.want) << c.find;
        } else {
            ASSERT_FALSE(got.has_value()) << c.find;
            EXPECT_EQ(got.error().to_string(), c.message) << c.find;
        }
    }
    EXPECT_EQ(util::find_case_variation(r, RepoPath::from_str("dir/missing")).error().kind(),
              varn_base::IoErrorKind::NotFound);
    EXPECT_EQ(util::find_case_variation(r / "nope", RepoPath::from_str("x")).error().kind(),
              varn_base::IoErrorKind::NotFound);
}

TEST(FindCaseVariation, LogLines) {
    varn_testing::TempDir dir;
    touch(dir.path() / "Same" / "f");
    Captured exact;
    ASSERT_TRUE(util::find_case_variation(dir.path(), RepoPath::from_str("Same/f"), exact.hook()).has_value());
    ASSERT_EQ(exact.lines.size(), 1u);  // only the final line
    EXPECT_EQ(exact.lines[0].rfind("Found full path case variation Same/f for path Same/f in path ", 0), 0u);

    touch(dir.path() / "fork" / "ab" / "only");
    fs::create_directories(dir.path() / "fork" / "AB");
    Captured forked;
    ASSERT_TRUE(
        util::find_case_variation(dir.path() / "fork", RepoPath::from_str("Ab/only"), forked.hook()).has_value());
    bool saw_no = false;
    for (const auto& l : forked.lines) saw_no |= l.rfind("Fork found NO case variation for only in ", 0) == 0;
    EXPECT_TRUE(saw_no);
}

TEST(DeleteWithWritePermissions, Outcomes) {
    varn_testing::TempDir dir;
    const auto& wc = dir.path();
    Captured log;
    // missing path: success, nothing logged
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "missing", wc, log.hook()).has_value());
    EXPECT_TRUE(util::delete_after_metadata_query(wc / "missing", wc, log.hook()).has_value());
    EXPECT_TRUE(log.lines.empty());
    // a dangling link stays in place
    fs::create_symlink(wc / "nowhere", wc / "dangling");
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "dangling", wc).has_value());
    EXPECT_TRUE(fs::is_symlink(wc / "dangling"));
    // a read-only file and a tree with read-only folders go
    touch(wc / "ro.txt");
    fs::permissions(wc / "ro.txt", fs::perms::owner_read);
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "ro.txt", wc).has_value());
    EXPECT_FALSE(fs::exists(wc / "ro.txt"));
    touch(wc / "tree" / "sub" / "f");
    fs::permissions(wc / "tree" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "tree", wc).has_value());
    EXPECT_FALSE(fs::exists(wc / "tree"));
    // a link to a directory removes the link, not the target's content
    touch(wc / "target" / "keep");
    fs::create_directory_symlink(wc / "target", wc / "dirlink");
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "dirlink", wc).has_value());
    EXPECT_FALSE(fs::is_symlink(wc / "dirlink"));
    EXPECT_TRUE(fs::exists(wc / "target" / "keep"));
}

TEST(DeleteAfterMetadataQuery, NonEmptyDirectoryIsRefusedAfterOneRepair) {
    varn_testing::TempDir dir;
    const auto& wc = dir.path();
    touch(wc / "full" / "f");
    fs::create_directories(wc / "empty");
    Captured log;
    EXPECT_TRUE(util::delete_after_metadata_query(wc / "empty", wc, log.hook()).has_value());
    EXPECT_FALSE(fs::exists(wc / "empty"));
    auto r = util::delete_after_metadata_query(wc / "full", wc, log.hook());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), varn_base::IoErrorKind::DirectoryNotEmpty);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "Error deleting directory " + (wc / "full").string() + ": " + r.error().to_string() +
                                " - retry after setting write permission");
    EXPECT_EQ(log.lines[1], "Error deleting directory with write permissions " + (wc / "full").string() + ": " +
                                r.error().to_string());
    EXPECT_TRUE(fs::exists(wc / "full" / "f"));
}

TEST(RepairWritePermissions, NeverThroughLinksNorOutsideTheWorkingCopy) {
    varn_testing::TempDir dir;
    fs::path outside = dir.path() / "outside";
    fs::path wc = dir.path() / "wc";
    touch(outside / "secret");
    fs::permissions(outside / "secret", fs::perms::owner_read);
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directories(wc);
    fs::create_symlink(outside / "secret", wc / "link");

    // A link: its target keeps its mode.
    util::detail::repair_write_permissions(wc / "link", false, wc);
    EXPECT_EQ(mode_of(outside / "secret"), 0400u);
    // A file whose parent lies outside the working copy: the parent is left alone.
    util::detail::repair_write_permissions(outside / "secret", false, wc);
    EXPECT_EQ(mode_of(outside), 0500u);
    // Inside: the file and its parent gain owner write.
    touch(wc / "d" / "f");
    fs::permissions(wc / "d" / "f", fs::perms::owner_read);
    fs::permissions(wc / "d", fs::perms::owner_read | fs::perms::owner_exec);
    util::detail::repair_write_permissions(wc / "d" / "f", false, wc);
    EXPECT_EQ(mode_of(wc / "d" / "f") & 0200u, 0200u);
    EXPECT_EQ(mode_of(wc / "d") & 0200u, 0200u);
    // A tree: every folder below gains owner write; a linked folder does not.
    fs::create_directories(wc / "t" / "a" / "b");
    fs::create_directory_symlink(outside, wc / "t" / "a" / "out");
    fs::permissions(wc / "t" / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
    util::detail::repair_write_permissions(wc / "t", true, wc);
    EXPECT_EQ(mode_of(wc / "t" / "a" / "b") & 0200u, 0200u);
    EXPECT_EQ(mode_of(outside), 0500u);
    fs::permissions(outside, fs::perms::owner_all);
}

TEST(OsFileSystem, StatusProbeAndProvider) {
    varn_testing::TempDir dir;
    const auto& root = dir.path();
    touch(root / "a" / "f.txt", "hello");
    fs::create_symlink(root / "a" / "f.txt", root / "link");
    struct timeval times[2] = {{1, 500000}, {1, 500000}};
    ASSERT_EQ(::utimes((root / "a" / "f.txt").c_str(), times), 0);
    touch(root / "old");
    struct timeval before[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimes((root / "old").c_str(), before), 0);

    using os::FileStatus;
    struct Case {
        const char* path;
        FileStatus want;
    };
    const Case cases[] = {
        {"a/f.txt", FileStatus{5, 1500, true, true, false, false}},
        {"missing", FileStatus{}},
        {"nodir/x", FileStatus{}},
        {"a/f.txt/under", FileStatus{}},
        {"old", FileStatus{1, 0, true, true, false, false}},
    };
    os::OsFileSystem provider(root);
    for (const auto& c : cases) {
        auto got = os::run_blocking(root, RepoPath::from_str(c.path));
        ASSERT_TRUE(got.has_value()) << c.path;
        EXPECT_EQ(*got, c.want) << c.path;
        EXPECT_EQ(*provider.metadata(RepoPath::from_str(c.path)), c.want) << c.path;
    }
    // Only a regular file is a file: a link (even to a file), a FIFO and a
    // socket exist as neither.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    for (const char* odd : {"link", "fifo"}) {
        auto got = os::run_blocking(root, RepoPath::from_str(odd));
        ASSERT_TRUE(got.has_value()) << odd;
        EXPECT_TRUE(got->exists) << odd;
        EXPECT_FALSE(got->is_file) << odd;
        EXPECT_FALSE(got->is_dir) << odd;
    }
    auto d = provider.metadata(root / "a");
    EXPECT_TRUE(d->exists && d->is_dir && !d->is_file);
    EXPECT_FALSE(os::run_blocking(root, RepoPath::from_str("../x")).has_value());

    EXPECT_TRUE(provider.create_dir_all(RepoPath::from_str("n/m")).has_value());
    EXPECT_TRUE(fs::is_directory(root / "n" / "m"));
    EXPECT_TRUE(provider.create_dir_all(RepoPath::from_str("n/m")).has_value());
    auto under_file = provider.create_dir_all(RepoPath::from_str("a/f.txt/sub"));
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().kind(), varn_error_set::Kind::Internal);
    EXPECT_FALSE(provider.create_dir_all(RepoPath::from_str("../escape")).has_value());

    auto r1 = provider.root();
    auto r2 = provider.root();
    EXPECT_NE(r1.get(), r2.get());
    EXPECT_EQ(*r1, root);
    EXPECT_TRUE(os::OsFileSystem("").root()->empty());
}

// A folder link inside the working copy that points outside it: nothing done
// below the working copy may create, delete or change anything over there.
TEST(WorkingCopyPaths, NothingLandsOutsideThroughALinkedFolder) {
    varn_testing::TempDir dir;
    fs::path outside = dir.path() / "outside";
    fs::path wc = dir.path() / "wc";
    touch(outside / "sub" / "f");
    touch(outside / "ro");
    fs::permissions(outside / "ro", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(wc / "real");
    fs::create_directory_symlink(outside, wc / "link");

    EXPECT_TRUE(util::delete_with_write_permissions(wc / "link" / "sub", wc).has_value());
    EXPECT_TRUE(util::delete_after_metadata_query(wc / "link" / "sub" / "f", wc).has_value());
    EXPECT_TRUE(fs::exists(outside / "sub" / "f"));

    util::detail::repair_write_permissions(wc / "link" / "ro", false, wc);
    util::detail::repair_write_permissions(wc / "link" / "sub", true, wc);
    EXPECT_EQ(mode_of(outside / "ro"), 0444u);

    os::OsFileSystem provider(wc);
    EXPECT_FALSE(provider.create_dir_all(RepoPath::from_str("link/made")).has_value());
    EXPECT_FALSE(provider.create_dir_all(wc / "link" / "made2").has_value());
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "made2"));
    EXPECT_TRUE(provider.create_dir_all(wc / "real" / "made").has_value());
    EXPECT_TRUE(fs::is_directory(wc / "real" / "made"));

    EXPECT_FALSE(util::find_case_variation(wc, RepoPath::from_str("LINK/sub/f")).has_value());
    EXPECT_FALSE(util::find_case_variation(wc, RepoPath::from_str("link/SUB")).has_value());

    // Deleting the link itself removes the link only.
    EXPECT_TRUE(util::delete_with_write_permissions(wc / "link", wc).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(wc / "link")));
    EXPECT_TRUE(fs::exists(outside / "sub" / "f"));
    fs::permissions(outside / "ro", fs::perms::owner_all);
}
