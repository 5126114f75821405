#include "varn_base/dirs.hpp"
#include "varn_base/debug_fmt.hpp"

#include <gtest/gtest.h>

#include "varn_testing/fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

using namespace varn_base;

using varn_testing::env_of;

TEST(ProjectDirs, FollowsXdgBaseDirectories) {
    auto d = project_dirs_from(env_of({{"HOME", "/home/u"}}));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->config_dir, "/home/u/.config/Kavolin Games/varn/config");
    EXPECT_EQ(d->data_dir, "/home/u/.local/share/Kavolin Games/varn/data");
    EXPECT_EQ(d->cache_dir, "/home/u/.cache/Kavolin Games/varn/cache");
    EXPECT_EQ(d->data_local_dir, d->data_dir);
    EXPECT_EQ(d->config_local_dir, d->config_dir);

    auto x = project_dirs_from(env_of({{"HOME", "/home/u"},
                                       {"XDG_CONFIG_HOME", "/cfg"},
                                       {"XDG_DATA_HOME", "relative/ignored"},
                                       {"XDG_CACHE_HOME", "/c"}}));
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->config_dir, "/cfg/Kavolin Games/varn/config");
    EXPECT_EQ(x->data_dir, "/home/u/.local/share/Kavolin Games/varn/data");
    EXPECT_EQ(x->cache_dir, "/c/Kavolin Games/varn/cache");
}

TEST(ProjectDirs, ProcessEnvironmentGivesAFolderSet) {
    auto d = project_dirs();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->config_dir.filename(), "config");
    EXPECT_EQ(d->config_dir.parent_path().filename(), "varn");
    EXPECT_EQ(d->config_dir.parent_path().parent_path().filename(), "Kavolin Games");
}

TEST(UnlockFile, ReleasesAndIsQuietWithoutLock) {
    auto path = std::filesystem::temp_directory_path() / ("varn-lock-" + std::to_string(::getpid()));
    int a = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    int b = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    fs::unlock_file(a);  // nothing held: no effect
    ASSERT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(::flock(b, LOCK_EX | LOCK_NB), 0);  // another open file is refused
    fs::unlock_file(a);
    EXPECT_EQ(::flock(b, LOCK_EX | LOCK_NB), 0);
    fs::unlock_file(-1);  // a bad handle is ignored too
    ::close(a);
    ::close(b);
    std::filesystem::remove(path);
}

TEST(Version, BuiltOnceAndShared) {
    EXPECT_EQ(version(), "0.8.6-nightly+0");
    EXPECT_EQ(&version(), &version());
}

TEST(DebugFmt, EscapesLikeTheStructuredDebugForm) {
    EXPECT_EQ(debug_str("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
    EXPECT_EQ(debug_str("it's é"), "\"it's é\"");
    EXPECT_EQ(debug_str(std::string("\x01\xff", 2)), R"("\u{1}\x{ff}")");
    EXPECT_EQ(debug_char('g'), "'g'");
    EXPECT_EQ(debug_char('\''), R"('\'')");
    EXPECT_EQ(debug_char('"'), "'\"'");
}

#include "varn_base/io_error.hpp"

TEST(IoError, TextsOfOsAndSimpleErrors) {
    auto e = IoError::from_errno(ENOENT);
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug_string(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    auto s = IoError::simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    EXPECT_EQ(fmt::format("{}", s), "failed to fill whole buffer");
    EXPECT_EQ(s.raw_os_error(), 0);
    EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).kind(),
              IoErrorKind::PermissionDenied);
}

#include "varn_base/text.hpp"

TEST(LossyUtf8, ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82", "\xef\xbf\xbd"},              // truncated sequence: one replacement
        {"\xe2\x82x", "\xef\xbf\xbdx"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate half
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"", ""},
        {"\xff\xff", "\xef\xbf\xbd\xef\xbf\xbd"},  // one replacement per bad byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
    EXPECT_EQ(fmt::format("{}", display(std::filesystem::path("/tmp/a\xff"))), "/tmp/a\xef\xbf\xbd");
}

#include "varn_base/metrics.hpp"

TEST(Metrics, OneProviderAndScopedMeters) {
    auto a = varn_telemetry::metrics::meter_provider();
    auto b = varn_telemetry::metrics::meter_provider();
    EXPECT_EQ(a.get(), b.get());
    auto m = varn_telemetry::metrics::meter("wyv.store.immutable.local");
    EXPECT_EQ(m.scope(), "wyv.store.immutable.local");
    m.u64_counter("puts").add(1);  // recorded nowhere
}
