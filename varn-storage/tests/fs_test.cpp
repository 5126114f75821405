#include "varn_storage/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {
fs::path scratch(const char* name) {
    auto p = fs::temp_directory_path() / fs::path(std::string("varn-storage-fs-") + name + "-" +
                                                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
}  // namespace

TEST(RenameReplace, ReplacesAnExistingTargetAndReportsOsErrors) {
    auto d = scratch("rr");
    write(d / "a", "new");
    write(d / "b", "old");
    ASSERT_TRUE(varn_storage::fs::rename_replace(d / "a", d / "b").has_value());
    EXPECT_EQ(read(d / "b"), "new");
    EXPECT_FALSE(fs::exists(d / "a"));
    auto missing = varn_storage::fs::rename_replace(d / "nope", d / "b");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), varn_base::IoErrorKind::NotFound);
    fs::remove_all(d);
}
