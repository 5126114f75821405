#include "varn_base/fs/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cerrno>
#include <optional>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "varn_testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using varn_base::IoErrorKind;

// Whatever sits at the path, reading it whole either gives a regular file's
// bytes or fails at once: a FIFO in a file's place must not hang every
// process that reads it, and a link is never followed.
TEST(ReadFile, OnlyARegularFileIsReadAndNothingElseBlocks) {
    varn_testing::TempDir dir;
    const fs::path target = dir.path() / "target";
    const std::vector<uint8_t> bytes = {'r', 'e', 'm', 'o', 't', 'e', 's'};
    ASSERT_TRUE(varn_base::fs::replace_file(target, bytes, 0600));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<IoErrorKind> failure;  // none: the content is read
        int code = 0;                         // the OS error, where there is one
    };
    const Case cases[] = {
        {"regular file", [&](const fs::path& p) { ASSERT_TRUE(varn_base::fs::replace_file(p, bytes, 0600)); }, {}},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, IoErrorKind::InvalidInput},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, IoErrorKind::InvalidInput},
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }, IoErrorKind::Other, ELOOP},
        {"missing", [](const fs::path&) {}, IoErrorKind::NotFound, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / (std::string("case-") + c.name);
        c.make(p);
        auto read = varn_base::fs::read_file(p);
        if (!c.failure) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), *c.failure) << read.error().to_string();
        if (c.code) {
            EXPECT_EQ(read.error().raw_os_error(), c.code) << read.error().to_string();
        }
    }
}

}  // namespace
