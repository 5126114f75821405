#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "varn/execution_context.hpp"
#include "varn_base/task_local.hpp"
#include "varn_revision/config/files.hpp"
#include "varn_revision/config/records.hpp"
#include "varn_revision/config/shared_store.hpp"
#include "varn_revision/config/write_token.hpp"
#include "config_test_util.hpp"
#include "varn_testing/child_process.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

namespace varn_revision::config {
namespace {

namespace fs = std::filesystem;
using varn_testing::TempDir;

constexpr auto messages = varn_test::context_messages;
constexpr auto write = varn_test::write_new_file;
constexpr auto read = varn_test::read_file;
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

template <class T>
T run(varn_testing::TestRuntime& rt, varn_base::Task<T> task) {
    auto r = rt.run(std::move(task));
    EXPECT_TRUE(r);
    return std::move(*r);
}

// ---------------------------------------------------------------- a working copy's config.toml

TEST(RepositoryConfigFile, LoadTreatsOnlyAMissingFileAsEmpty) {
    TempDir t;
    auto missing = RepositoryConfig::load(t.path() / "config.toml");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, RepositoryConfig{});

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* cause;
    } cases[] = {
        {"not utf-8", [](const fs::path& p) { write(p, "remote_url = \"\xff\"\n"); }, "stream did not contain valid UTF-8"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, ""},
        {"wrong type", [](const fs::path& p) { write(p, "remote_url = 5\n"); },
         "invalid type: integer `5`, expected a string"},
        {"bad toml", [](const fs::path& p) { write(p, "remote_url = \n"); }, "TOML parse error at line 1, column 14"},
    };
    for (const auto& c : cases) {
        const fs::path p = t.path() / c.name / "config.toml";
        fs::create_directories(p.parent_path());
        c.make(p);
        auto r = RepositoryConfig::load(p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(messages(r.error()), std::vector<std::string>{"Failed to load config file"}) << c.name;
        EXPECT_NE(r.error().to_string().find(c.cause), std::string::npos) << c.name << ": " << r.error().to_string();
    }
}

TEST(RepositoryConfigFile, EngineFolderAndRemoteOfARoot) {
    TempDir t;
    write(t.path() / ".varn" / "config.toml", "remote_url = \"varn-one\"\n");
    EXPECT_EQ(RepositoryConfig::remote_url_for_root(t.path()), "varn-one");
    write(t.path() / ".wyv", "a file does not count");
    EXPECT_EQ(RepositoryConfig::remote_url_for_root(t.path()), "varn-one");
    fs::remove(t.path() / ".wyv");
    write(t.path() / ".wyv" / "config.toml", "remote_url = \"wyv-one\"\n");
    EXPECT_EQ(RepositoryConfig::remote_url_for_root(t.path()), "wyv-one");
    write(t.path() / ".wyv" / "config.toml", "remote_url = [\n");
    EXPECT_EQ(RepositoryConfig::remote_url_for_root(t.path()), std::nullopt);
}

TEST(RepositoryConfigFile, SaveReplacesTheWholeFile) {
    varn_testing::TestRuntime rt;
    TempDir t;
    const fs::path p = t.path() / "config.toml";
    write(p, std::string(10000, '#') + "\n");
    RepositoryConfig c;
    c.remote_url = "varns://h/r";
    c.store = StoreConfig{.max_size = 7};
    ASSERT_TRUE(run(rt, RepositoryConfig::save(p, c)));
    EXPECT_EQ(read(p), "remote_url = \"varns://h/r\"\n\n[store]\nmax_size = 7\n");
    EXPECT_EQ(*RepositoryConfig::load(p), c);
    ASSERT_TRUE(run(rt, RepositoryConfig::save(p, RepositoryConfig{})));
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(names(t.path()), std::vector<std::string>{"config.toml"});  // no temporary file left

    auto failed = run(rt, RepositoryConfig::save(t.path() / "no" / "such" / "config.toml", c));
    ASSERT_FALSE(failed);
    EXPECT_EQ(messages(failed.error()), std::vector<std::string>{"Failed to save config file"});
}

TEST(ConfigSave, KilledSavesLeaveTheOldOrTheNewFile) {
    TempDir t;
    const fs::path p = t.path() / "config.toml";
    const std::string a = std::string(3000, 'a') + "\n";
    const std::string b = std::string(5000, 'b') + "\n";
    ASSERT_TRUE(replace_text_file(p, a));
    std::mt19937 rng(22);
    for (int round = 0; round < 20; ++round) {
        auto child = varn_testing::spawn_child(VARN_CONFIG_TOOL, {"save-loop", p.string()});
        // Let it finish a random number of saves, then kill it in the next.
        const int saves = 1 + static_cast<int>(rng() % 40);
        for (int n = 0; n < saves;) {
            char buf[64];
            const ssize_t got = ::read(child.stdout_fd, buf, sizeof buf);
            ASSERT_GT(got, 0);
            n += static_cast<int>(got);
        }
        ::kill(child.pid, SIGKILL);
        EXPECT_TRUE(varn_testing::killed_by_sigkill(varn_testing::wait_child(child)));
        const std::string now = read(p);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

// ---------------------------------------------------------------- write token

TEST(WriteToken, PathKeys) {
    using write_token::path_key;
    EXPECT_EQ(path_key("/w/repo"), path_key("\\w\\repo"));
    EXPECT_EQ(path_key("/w//./repo/"), path_key("/w/repo"));
    EXPECT_NE(path_key("/w/Repo"), path_key("/w/repo"));
    EXPECT_NE(path_key("w/repo"), path_key("/w/repo"));
    EXPECT_EQ(write_token::lock_for_path("/w/x/a"), write_token::lock_for_path("\\w\\x\\a"));
}

TEST(WriteToken, WaitsForEveryCopyAndServesInOrder) {
    // One worker: the waiters reach the lock in the order they were spawned.
    varn_testing::TestRuntime rt(1, 2);
    const fs::path path = "/token/test/repo";
    auto first = rt.run(write_token::acquire(path));
    ASSERT_TRUE(first);
    std::optional<write_token::WriteToken> holder = std::move(*first);
    std::optional<write_token::WriteToken> copy = *holder;

    std::mutex mu;
    std::vector<int> order;
    auto waiter = [&](int id) -> varn_base::Task<void> {
        auto token = co_await write_token::acquire(path);
        std::lock_guard g(mu);
        order.push_back(id);
    };
    std::vector<varn_base::runtime::JoinHandle<void>> waiters;
    for (int id = 1; id <= 5; ++id) waiters.push_back(rt.spawn(waiter(id)));
    // Another path does not wait.
    ASSERT_TRUE(rt.run(write_token::acquire("/token/test/other")));
    holder.reset();
    {
        std::lock_guard g(mu);
        EXPECT_TRUE(order.empty());  // a copy still holds the lock
    }
    copy.reset();
    for (auto& w : waiters) ASSERT_TRUE(std::move(w).wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace varn_revision::config
