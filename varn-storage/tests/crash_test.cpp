// Crashes at any instant of the store's writes: a child process (the store
// tool) puts and flushes until it is killed, by a failpoint or by this test,
// and every fragment acknowledged by a completed durable flush must read back
// byte for byte after the next open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "varn_storage/local/immutable_store.hpp"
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

// Opens the store (which must succeed) and reads every acknowledged fragment.
void expect_acknowledged(const fs::path& root, uint64_t seed, const fs::path& ack, bool one_group) {
    ImmutableStoreOptions o;
    o.root = root;
    o.bucket_entry_limit = 8;
    o.delayed_write_back = false;
    auto s = LocalImmutableStore::open(std::move(o));
    ASSERT_TRUE(s) << s.error().to_string();
    const uint64_t n = varn_testing::read_ack(ack);
    for (uint64_t i = 0; i < n; ++i) {
        auto f = varn_testing::tool_fragment(seed, i, one_group);
        auto r = (*s)->get(f.partition, f.address, MatchFull);
        ASSERT_TRUE(r) << "fragment " << i << " of " << n << ": " << r.error().to_string();
        ASSERT_EQ(r->second.to_vector(), f.payload) << "fragment " << i;
    }
}

std::vector<std::string> loop_args(const fs::path& root, uint64_t seed, const fs::path& ack, bool one_group,
                                   uint64_t limit, uint64_t every) {
    std::vector<std::string> a{"put-loop", root.string(), std::to_string(seed), ack.string(), "--limit",
                               std::to_string(limit), "--every", std::to_string(every)};
    if (one_group) a.push_back("--one-group");
    return a;
}

}  // namespace

TEST(StoreCrash, KillsDuringPutsNeverLoseAcknowledgedFragments) {
    varn_testing::TempDir tmp;
    std::mt19937_64 rng(varn_testing::crash_seed(varn_testing::process_env()));
    // The fragments of each store differ from run to run too.
    const uint64_t fragment_seeds[2] = {rng() % 1000000, rng() % 1000000};
    for (int round = 0; round < 30; ++round) {
        const bool one_group = round % 2 == 0;
        const auto root = tmp.path() / (one_group ? "one" : "spread");
        const auto ack = tmp.path() / (one_group ? "one.ack" : "spread.ack");
        const uint64_t seed = fragment_seeds[one_group ? 0 : 1];
        const uint64_t start = varn_testing::read_ack(ack);
        int status;
        if (round % 3 != 0) {
            // Stop at a random point of the write path.
            const uint64_t k = 1 + rng() % 400;
            Child c = spawn_tool(loop_args(root, seed, ack, one_group, start + 600, 8),
                                 "VARN_STORE_FAILPOINT=any:" + std::to_string(k));
            status = wait_child(c);
        } else {
            // Kill from outside once the run has made progress.
            Child c = spawn_tool(loop_args(root, seed, ack, one_group, start + 1000000, 8));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (varn_testing::read_ack(ack) < start + 8 * (2 + rng() % 4) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
            ::kill(c.pid, SIGKILL);
            status = wait_child(c);
        }
        ASSERT_TRUE(killed(status) || exited_ok(status)) << "round " << round << " status " << status;
        expect_acknowledged(root, seed, ack, one_group);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(varn_testing::read_ack(tmp.path() / "one.ack"), 0u);
}

TEST(StoreCrash, EveryStepOfTheFanOutCommitRecovers) {
    // Each point stops the second run of the tool; the first run commits the
    // group at its first levels.
    for (std::string point : {"after_new_file:1", "after_new_file:3", "after_new_files:1", "after_level_pending:1",
                              "after_rename:1", "after_rename:4", "after_level:1", "after_level:2",
                              "mid_bucket_write:5", "after_bucket_rename:3", "mid_small_file_write:2",
                              "mid_pack_append:7"}) {
        SCOPED_TRACE(point);
        varn_testing::TempDir tmp;
        const auto root = tmp.path() / "store";
        const auto ack = tmp.path() / "ack";
        Child first = spawn_tool(loop_args(root, 3, ack, true, 40, 20));
        ASSERT_TRUE(exited_ok(wait_child(first)));
        Child crash = spawn_tool(loop_args(root, 3, ack, true, 400, 20), "VARN_STORE_FAILPOINT=" + point);
        ASSERT_TRUE(killed(wait_child(crash)));
        expect_acknowledged(root, 3, ack, true);
        if (HasFatalFailure()) return;
        const uint64_t acked = varn_testing::read_ack(ack);
        Child again = spawn_tool(loop_args(root, 3, ack, true, acked + 60, 20));
        ASSERT_TRUE(exited_ok(wait_child(again)));
        expect_acknowledged(root, 3, ack, true);
        if (HasFatalFailure()) return;
        EXPECT_EQ(varn_testing::read_ack(ack), acked + 60);
    }
}

TEST(StoreCrash, SecondProcessWaitsForTheLockUntilTheHolderDies) {
    varn_testing::TempDir tmp;
    Child holder = spawn_tool({"hold-lock", tmp.path().string()});
    char buf[7] = {};
    ASSERT_EQ(::read(holder.stdout_fd, buf, 6), 6);
    ASSERT_EQ(std::string(buf), "locked");
    auto opening = std::async(std::launch::async, [&] {
        ImmutableStoreOptions o;
        o.root = tmp.path();
        o.delayed_write_back = false;
        return LocalImmutableStore::open(std::move(o)).has_value();
    });
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ::kill(holder.pid, SIGKILL);
    EXPECT_TRUE(killed(wait_child(holder)));
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(opening.get());
}
