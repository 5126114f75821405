// Kills during compaction: a child process (the store tool) obliterates
// half of the acknowledged fragments and compacts until it is stopped at a
// named point; every live fragment must read back exactly after each kill,
// and a later run resumes and reclaims every dead byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "varn_storage/local/store_maintenance.hpp"
#include "varn_testing/child_process.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

namespace fs = std::filesystem;


namespace {

using varn_testing::exited_ok;

// Runs the store tool to its end (bounded) and returns (wait status, stdout).
std::pair<int, std::string> run_tool(const std::vector<std::string>& args, const std::string& extra_env = "") {
    return varn_testing::run_child(VARN_STORE_TOOL, args, extra_env, {"VARN_STORE_FAILPOINT="});
}

bool killed(int status) { return varn_testing::killed_by_sigkill(status); }

}  // namespace

TEST(CompactionCrash, KillsAtEveryStepKeepLiveFragmentsAndAResumedRunReclaimsAll) {
    constexpr uint64_t kSeed = 5, kCount = 240;
    uint64_t live_bytes = 0;
    for (uint64_t i = 0; i < kCount; i += 2) live_bytes += varn_testing::tool_fragment(kSeed, i, false).payload.size();
    for (std::string point : {"compact_after_copies:3", "compact_after_buckets:40", "compact_after_truncate:25",
                              "compact_after_step:2", "after_bucket_rename:30", "any:150"}) {
        SCOPED_TRACE(point);
        varn_testing::TempDir tmp;
        const auto root = (tmp.path() / "store").string();
        const auto ack = (tmp.path() / "ack").string();
        auto put = run_tool({"put-loop", root, std::to_string(kSeed), ack, "--limit", std::to_string(kCount), "--every", "60"});
        ASSERT_TRUE(exited_ok(put.first));
        auto crash = run_tool({"compact", root, std::to_string(kSeed), ack}, "VARN_STORE_FAILPOINT=" + point);
        ASSERT_TRUE(killed(crash.first)) << crash.first << " " << crash.second;
        auto check = run_tool({"check", root, std::to_string(kSeed), ack, "--even-only"});
        ASSERT_TRUE(exited_ok(check.first)) << check.second;
        if (point == "compact_after_step:2") {
            auto resume = fs::path(root) / "immutable" / "compact";
            ASSERT_TRUE(fs::exists(resume));
            EXPECT_EQ(fs::file_size(resume), 8u);
        }
        auto again = run_tool({"compact", root, std::to_string(kSeed), ack});
        ASSERT_TRUE(exited_ok(again.first)) << again.second;
        EXPECT_EQ(again.second, "pack " + std::to_string(live_bytes) + "\n");
        auto final_check = run_tool({"check", root, std::to_string(kSeed), ack, "--even-only"});
        ASSERT_TRUE(exited_ok(final_check.first)) << final_check.second;
        EXPECT_FALSE(fs::exists(fs::path(root) / "immutable" / "compact"));
    }
}
