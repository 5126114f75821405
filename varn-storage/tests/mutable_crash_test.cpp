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
#include "varn_testing/child_process.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

using namespace varn_storage::local;
namespace fs = std::filesystem;


namespace {

using varn_testing::Child;
using varn_testing::exited_ok;
using varn_testing::wait_child;

// Starts the store tool with `args` and one extra environment entry; no
// failpoint of this process's environment reaches it.
Child spawn_tool(const std::vector<std::string>& args, const std::string& extra_env = "") {
    return varn_testing::spawn_child(VARN_STORE_TOOL, args, extra_env, {"VARN_STORE_FAILPOINT="});
}

bool killed(int status) { return varn_testing::killed_by_sigkill(status); }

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
    std::mt19937_64 rng(varn_testing::crash_seed(varn_testing::process_env()));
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
