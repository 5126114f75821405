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
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Runs the store tool to its end (bounded) and returns (wait status, stdout).
std::pair<int, std::string> run_tool(const std::vector<std::string>& args, const std::string& extra_env = "") {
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
    int out[2];
    if (::pipe(out) != 0) return {-1, {}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execve(tool.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {-1, text};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {status, text};
}

bool killed(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool exited_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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
