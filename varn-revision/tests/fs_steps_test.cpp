#include "varn_revision/fs_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "fs_test_util.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/util/fs.hpp"

using namespace varn_revision;
using namespace varn_revision::fs_steps;
using varn_test::read_file;
using varn_test::ScratchDir;
using varn_test::write_file;
namespace stdfs = std::filesystem;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

std::vector<DirEntryRecord> list(const stdfs::path& dir) {
    auto [tx, rx] = varn_base::sync::mpsc::unbounded_channel<DirEntryRecord>();
    stream_directory_entries(dir, std::move(tx));
    std::vector<DirEntryRecord> out;
    while (auto r = rx.try_recv()) out.push_back(std::move(*r));
    EXPECT_EQ(rx.try_recv().error(), varn_base::sync::mpsc::TryRecvError::Disconnected);
    return out;
}

}  // namespace

TEST(ReadFileContent, ReadsWholeFilesOfEverySize) {
    ScratchDir d;
    for (size_t size : {size_t{0}, size_t{1}, size_t{4194304}, size_t{4194305}}) {
        auto p = d / ("f" + std::to_string(size));
        auto content = pattern(size);
        write_file(p, content);
        auto r = read_file_content(p);
        ASSERT_TRUE(r.has_value()) << size;
        ASSERT_EQ(r->size(), size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), content) << size;
    }
    EXPECT_EQ(read_file_content(d / "missing").error().kind(), varn_base::IoErrorKind::NotFound);
}

TEST(ReadFileContent, LargeFileTruncatedAfterwardsKeepsWhatWasRead) {
    // The content is read, not mapped: truncating the file later cannot
    // touch the buffer (a mapping would fault on access).
    ScratchDir d;
    auto p = d / "big";
    auto content = pattern(5 << 20);
    write_file(p, content);
    auto r = read_file_content(p);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(::truncate(p.c_str(), 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), content);
}

TEST(ReadFileContent, FifoDoesNotHang) {
    ScratchDir d;
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    auto r = read_file_content(d / "pipe");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 0u);
}

TEST(ReadAnchorFile, NeedsFortyEightBytesAndReadsNoMore) {
    ScratchDir d;
    write_file(d / "short", pattern(47));
    auto s = read_anchor_file(d / "short");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "failed to fill whole buffer");
    auto content = pattern(100);
    write_file(d / "long", content);
    auto a = read_anchor_file(d / "long");
    ASSERT_TRUE(a.has_value());
    auto bytes = a->to_bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content.substr(0, 48));
}

TEST(WriteContentFile, WritesWholeContentAndReturnsMetadata) {
    ScratchDir d;
    auto m = write_content_file(d / "empty", varn_base::Bytes(), false);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->size, 0u);
    EXPECT_TRUE(m->is_file());
    write_file(d / "f", "previous longer content");
    auto content = pattern(70000);
    auto w = write_content_file(d / "f", varn_base::Bytes::copy_of({reinterpret_cast<const uint8_t*>(content.data()),
                                                                     content.size()}),
                                true);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->size, 70000u);
    EXPECT_EQ(read_file(d / "f"), content);
    EXPECT_FALSE(write_content_file(d / "no" / "dir", varn_base::Bytes(), false).has_value());
}

// A link at the path is replaced by the file, its target untouched; a FIFO
// is refused at once (nothing written into it, no hang); an existing file
// keeps its mode.
TEST(WriteContentFile, NeverThroughALinkNorIntoAFifo) {
    ScratchDir d;
    write_file(d / "outside", "keep");
    stdfs::create_symlink(d / "outside", d / "link");
    auto bytes = [](std::string_view s) {
        return varn_base::Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    };
    auto w = write_content_file(d / "link", bytes("new"), false);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->is_file());
    EXPECT_FALSE(stdfs::is_symlink(d / "link"));
    EXPECT_EQ(read_file(d / "link"), "new");
    EXPECT_EQ(read_file(d / "outside"), "keep");

    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    auto f = write_content_file(d / "pipe", bytes("x"), true);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), varn_base::IoErrorKind::InvalidInput);

    write_file(d / "script", "old");
    ASSERT_EQ(::chmod((d / "script").c_str(), 0750), 0);
    auto s = write_content_file(d / "script", bytes("new"), true);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->mode & 07777, 0750u);
    EXPECT_EQ(read_file(d / "script"), "new");
    EXPECT_FALSE(write_content_file(d.path(), bytes("x"), false).has_value());  // a directory
}

TEST(StreamDirectoryEntries, ReportsLinksAndSpecialFilesWithoutEnteringThem) {
    ScratchDir d;
    write_file(d / "File.txt", "abc");
    stdfs::create_directory(d / "sub");
    stdfs::create_directory_symlink(".", d / "loop");
    stdfs::create_symlink("nowhere", d / "dangling");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    write_file(d / std::string("bad\xFFname"), "");

    std::map<std::string, DirEntryRecord> by_name;
    for (auto& r : list(d.path())) by_name[r.name] = r;
    ASSERT_EQ(by_name.size(), 6u);
    EXPECT_EQ(by_name["File.txt"].metadata.kind, FileKind::File);
    EXPECT_EQ(by_name["File.txt"].metadata.size, 3u);
    EXPECT_EQ(by_name["File.txt"].name_hash, node_name_hash("file.txt"));
    EXPECT_EQ(by_name["sub"].metadata.kind, FileKind::Directory);
    EXPECT_EQ(by_name["loop"].metadata.kind, FileKind::Symlink);
    EXPECT_EQ(by_name["dangling"].metadata.kind, FileKind::Symlink);
    EXPECT_EQ(by_name["pipe"].metadata.kind, FileKind::Other);
    EXPECT_TRUE(by_name.contains("bad\xEF\xBF\xBDname"));
}

TEST(StreamDirectoryEntries, MissingDirectoryOrGoneReceiverEndQuietly) {
    ScratchDir d;
    EXPECT_TRUE(list(d / "missing").empty());
    write_file(d / "a", "");
    auto [tx, rx] = varn_base::sync::mpsc::unbounded_channel<DirEntryRecord>();
    { auto gone = std::move(rx); }
    stream_directory_entries(d.path(), std::move(tx));  // returns normally
}

TEST(StreamDirectoryEntries, RunsOnTheBlockingPoolBesideItsReceiver) {
    ScratchDir d;
    for (int i = 0; i < 50; ++i) write_file(d / ("f" + std::to_string(i)), "");
    auto n = varn_base::runtime::block_on([](stdfs::path dir) -> varn_base::Task<size_t> {
        auto [tx, rx] = varn_base::sync::mpsc::unbounded_channel<DirEntryRecord>();
        auto job = varn_base::runtime::spawn_blocking(
            [dir, tx = std::move(tx)]() mutable { stream_directory_entries(dir, std::move(tx)); });
        size_t count = 0;
        while (co_await rx.recv()) ++count;
        co_await std::move(job);
        co_return count;
    }(d.path()));
    EXPECT_EQ(n, 50u);
}

TEST(Renames, RenameWithMessageAndReplace) {
    ScratchDir d;
    write_file(d / "a", "A");
    write_file(d / "b", "B");
    ASSERT_TRUE(replace_file(d / "a", d / "b").has_value());
    EXPECT_EQ(read_file(d / "b"), "A");
    EXPECT_EQ(rename_with_message(d / "b", d / "c"), std::nullopt);
    EXPECT_EQ(read_file(d / "c"), "A");
    auto msg = rename_with_message(d / "missing", d / "x");
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(*msg, "Unable to rename file system path " + (d / "missing").string() + " to " + (d / "x").string() +
                        ": No such file or directory (os error 2)");
}

TEST(Renames, DirectoriesAreUnifiedAndMismatchesRefused) {
    ScratchDir d;
    stdfs::create_directories(d / "src" / "sub");
    write_file(d / "src" / "a", "1");
    write_file(d / "src" / "sub" / "b", "2");
    stdfs::create_directories(d / "dst" / "sub");
    write_file(d / "dst" / "c", "3");
    write_file(d / "dst" / "sub" / "old", "4");
    ASSERT_TRUE(rename_step(d / "src", d / "dst").has_value());
    EXPECT_FALSE(stdfs::exists(d / "src"));
    EXPECT_EQ(read_file(d / "dst" / "a"), "1");
    EXPECT_EQ(read_file(d / "dst" / "sub" / "b"), "2");
    EXPECT_EQ(read_file(d / "dst" / "c"), "3");
    EXPECT_EQ(read_file(d / "dst" / "sub" / "old"), "4");

    write_file(d / "file", "f");
    auto r = rename_step(d / "file", d / "dst");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Unable to rename, file/directory mismatch");
    EXPECT_EQ(read_file(d / "file"), "f");
}

// A link to a folder is no folder to unify with: neither the link's target
// is emptied into the destination, nor are entries moved into a linked
// folder elsewhere.
TEST(Renames, LinkedFoldersAreNeverUnified) {
    ScratchDir d;
    stdfs::create_directories(d / "outside");
    write_file(d / "outside" / "keep", "k");
    stdfs::create_directories(d / "wc" / "dst");
    write_file(d / "wc" / "dst" / "x", "x");
    stdfs::create_directory_symlink(d / "outside", d / "wc" / "link");

    auto into_link = rename_step(d / "wc" / "dst", d / "wc" / "link");
    ASSERT_FALSE(into_link.has_value());
    EXPECT_EQ(into_link.error().to_string(), "Unable to rename, file/directory mismatch");
    EXPECT_FALSE(stdfs::exists(d / "outside" / "x"));

    stdfs::create_directories(d / "wc" / "src2");
    auto from_link = rename_step(d / "wc" / "link", d / "wc" / "src2");
    ASSERT_FALSE(from_link.has_value());
    EXPECT_EQ(read_file(d / "outside" / "keep"), "k");
    EXPECT_FALSE(stdfs::exists(d / "wc" / "src2" / "keep"));
}

TEST(HasExactEntry, CaseCounts) {
    ScratchDir d;
    write_file(d / "Name.txt", "");
    EXPECT_TRUE(util::fs::has_exact_entry(d.path(), "Name.txt"));
    EXPECT_FALSE(util::fs::has_exact_entry(d.path(), "name.txt"));
    EXPECT_FALSE(util::fs::has_exact_entry(d / "missing", "Name.txt"));
}

TEST(UnifyCaseRename, NeverOverwritesADifferentFileThatDiffersOnlyInCase) {
    ScratchDir d;
    write_file(d / "readme.md", "lower");
    write_file(d / "README.md", "upper");
    EXPECT_EQ(unify_case_rename(d.path(), "readme.md", "README.md"), std::nullopt);
    EXPECT_EQ(read_file(d / "readme.md"), "lower");
    EXPECT_EQ(read_file(d / "README.md"), "upper");
}

TEST(UnifyCaseRename, OnlyTheNewVariantPresentDoesNothing) {
    ScratchDir d;
    write_file(d / "New.txt", "x");
    EXPECT_EQ(unify_case_rename(d.path(), "new.txt", "New.txt"), std::nullopt);
    EXPECT_EQ(read_file(d / "New.txt"), "x");
}

TEST(UnifyCaseRename, OneFileListedUnderBothNamesIsUnified) {
    // Two names of one file, as a case-folding file system lists them.
    ScratchDir d;
    write_file(d / "new.txt", "x");
    ASSERT_EQ(::link((d / "new.txt").c_str(), (d / "NEW.txt").c_str()), 0);
    EXPECT_EQ(unify_case_rename(d.path(), "NEW.txt", "new.txt"), std::nullopt);
    EXPECT_EQ(read_file(d / "new.txt"), "x");
}
