// Crashes during the mutable store's compare-and-swap rounds: a child
// process (the store tool) moves every key to the next round and flushes
// durably until it is killed; after the next open each key holds the last
// acknowledged round or a later one, never an older one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "varn_storage/local/mutable_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

using namespace varn_storage::local;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};

Child spawn_tool(const std::vector<std::string>& args, const std::string& extra_env = "") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VARN_STORE_FAILPOINT=")) env_strings.emplace_back(*e);
    if (!extra_env.empty()) env_strings.push_back(extra_env);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string tool = VARN_STORE_TOOL;
    std::vector<std::string> all{tool};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execve(tool.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.stdin_fd = in[1];
    c.stdout_fd = out[0];
    return c;
}

// Bounded wait; -1 when the child had to be killed after the bound.
int wait_child(Child& c, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(c.stdin_fd);
    ::close(c.stdout_fd);
    return status;
}

bool killed(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool exited_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct CasRun {
    uint64_t keys, grow, entry_limit;
};

std::vector<std::string> loop_args(const fs::path& root, const fs::path& ack, const CasRun& run, uint64_t rounds) {
    return {"cas-loop", root.string(), ack.string(), "--keys", std::to_string(run.keys), "--grow",
            std::to_string(run.grow), "--rounds", std::to_string(rounds), "--entry-limit",
            std::to_string(run.entry_limit)};
}

void expect_checked(const fs::path& root, const fs::path& ack, const CasRun& run) {
    Child c = spawn_tool({"cas-check", root.string(), ack.string(), "--keys", std::to_string(run.keys), "--grow",
                          std::to_string(run.grow)});
    EXPECT_TRUE(exited_ok(wait_child(c))) << "after round " << varn_testing::read_ack(ack);
}

}  // namespace

TEST(MutableCrash, KillsDuringCompareAndSwapRoundsNeverGoBack) {
    // A roomy limit (one bucket per group) and a tiny one with new keys each
    // round, so that flushes fan the group out while the kills land.
    const std::vector<CasRun> runs = {{48, 0, 1000}, {8, 6, 2}};
    std::mt19937_64 rng(20261217);
    for (const CasRun& run : runs) {
        SCOPED_TRACE(run.entry_limit);
        varn_testing::TempDir tmp;
        const auto root = tmp.path() / "store";
        const auto ack = tmp.path() / "ack";
        for (int round = 0; round < 16; ++round) {
            const uint64_t start = varn_testing::read_ack(ack);
            int status;
            if (round % 2 == 0) {
                const uint64_t k = 1 + rng() % 300;
                Child c = spawn_tool(loop_args(root, ack, run, start + 40), "VARN_STORE_FAILPOINT=any:" + std::to_string(k));
                status = wait_child(c);
            } else {
                Child c = spawn_tool(loop_args(root, ack, run, start + 1000));
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (varn_testing::read_ack(ack) < start + 1 + rng() % 4 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 900));
                ::kill(c.pid, SIGKILL);
                status = wait_child(c);
            }
            ASSERT_TRUE(killed(status) || exited_ok(status)) << "round " << round << " status " << status;
            expect_checked(root, ack, run);
            if (HasFailure()) return;
        }
        EXPECT_GT(varn_testing::read_ack(ack), 0u);
    }
}

TEST(MutableCrash, EveryStepOfTheFanOutCommitRecovers) {
    const CasRun run{4, 6, 2};
    for (std::string point : {"after_new_file:2", "after_new_files:1", "after_level_pending:1", "after_rename:1",
                              "after_rename:3", "after_level:1", "mutable_mid_bucket_write:3",
                              "mutable_after_bucket_rename:2", "mid_small_file_write:1"}) {
        SCOPED_TRACE(point);
        varn_testing::TempDir tmp;
        const auto root = tmp.path() / "store";
        const auto ack = tmp.path() / "ack";
        Child first = spawn_tool(loop_args(root, ack, run, 2));
        ASSERT_TRUE(exited_ok(wait_child(first)));
        Child crash = spawn_tool(loop_args(root, ack, run, 60), "VARN_STORE_FAILPOINT=" + point);
        const int status = wait_child(crash);
        ASSERT_TRUE(killed(status)) << status;
        expect_checked(root, ack, run);
        const uint64_t acked = varn_testing::read_ack(ack);
        Child again = spawn_tool(loop_args(root, ack, run, acked + 3));
        ASSERT_TRUE(exited_ok(wait_child(again)));
        expect_checked(root, ack, run);
        EXPECT_EQ(varn_testing::read_ack(ack), acked + 3);
    }
}

TEST(MutableCrash, SecondOpenerWaitsForTheLockUntilTheHolderDies) {
    varn_testing::TempDir tmp;
    Child holder = spawn_tool({"hold-mutable-lock", tmp.path().string()});
    char buf[7] = {};
    ASSERT_EQ(::read(holder.stdout_fd, buf, 6), 6);
    ASSERT_EQ(std::string(buf), "locked");
    auto opening = std::async(std::launch::async, [&] {
        MutableStoreOptions o;
        o.root = tmp.path();
        return LocalMutableStore::open(std::move(o)).has_value();
    });
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ::kill(holder.pid, SIGKILL);
    EXPECT_TRUE(killed(wait_child(holder)));
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(opening.get());
}
