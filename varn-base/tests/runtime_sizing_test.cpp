#include <gtest/gtest.h>
#include <pthread.h>

#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "varn_base/runtime.hpp"

using namespace varn_base::runtime;

namespace {
varn_base::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}
}  // namespace

TEST(ThreadCounts, ParsesCountsStrictly) {
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"4", 4},
        {"+4", 4},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"four", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++4", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.want) << '"' << c.text << '"';
}

TEST(ThreadCounts, EnvCountRejectsInvalidUtf8AndMissing) {
    EXPECT_EQ(env_count("VARN_WORKER_THREADS", env_of({})), std::nullopt);
    EXPECT_EQ(env_count("VARN_WORKER_THREADS", env_of({{"VARN_WORKER_THREADS", "\xff"}})), std::nullopt);
    EXPECT_EQ(env_count("VARN_WORKER_THREADS", env_of({{"VARN_WORKER_THREADS", "+4"}})), 4u);
}

TEST(ThreadCounts, DefaultsFollowProcessorCount) {
    EXPECT_EQ(default_counts(1), (ThreadCounts{2, 4, 2}));
    EXPECT_EQ(default_counts(8), (ThreadCounts{8, 18, 7}));
    EXPECT_EQ(default_counts(64).blocking, 128u);
    EXPECT_EQ(default_counts(200).blocking, 128u);
    EXPECT_GE(cpu_count(), 1u);
}

TEST(ThreadCounts, SharesOutTheBudget) {
    struct Case {
        uint64_t cpus;
        const char* budget;
        ThreadCounts want;
    };
    const Case cases[] = {
        {8, "33", {8, 18, 7}}, {8, "1000", {8, 18, 7}}, {8, "32", {8, 17, 7}}, {8, "20", {5, 11, 4}},
        {8, "10", {2, 6, 2}},  {8, "9", {2, 4, 3}},     {8, "4", {2, 2, 2}},   {4, "7", {2, 3, 2}},
        {8, "0", {8, 18, 7}},  {8, "junk", {8, 18, 7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_counts_from(env_of({{"VARN_MAX_THREADS", c.budget}}), c.cpus), c.want)
            << c.cpus << " cpus, budget " << c.budget;
    }
}

TEST(ThreadCounts, ComputeOverrideIgnoresBudget) {
    EXPECT_EQ(compute_threads_from(env_of({{"VARN_COMPUTE_THREADS", "3"}, {"VARN_MAX_THREADS", "4"}}), 8), 3u);
    EXPECT_EQ(compute_threads_from(env_of({{"VARN_MAX_THREADS", "20"}}), 8), 4u);
    EXPECT_EQ(compute_threads_from(env_of({{"VARN_COMPUTE_THREADS", "0"}}), 8), 7u);
}

TEST(ThreadNames, KeepNamesThatFitAndCutThePrefixOtherwise) {
    EXPECT_EQ(thread_name("varn-compute-", 0), "varn-compute-0");
    EXPECT_EQ(thread_name("varn-compute-", 99), "varn-compute-99");
    EXPECT_EQ(thread_name("varn-compute-", 123), "varn-compute123");
    EXPECT_EQ(thread_name("varn-compute-", 12345), "varn-compu12345");
    EXPECT_EQ(thread_name("varn-rt-", 1234567), "varn-rt-1234567");
    EXPECT_EQ(thread_name("varn-rt-", 12345678), "varn-rt12345678");
    for (uint64_t n : {0ull, 7ull, 123456789ull, 18446744073709551615ull})
        EXPECT_LE(thread_name("varn-compute-", n).size(), 15u);
}

TEST(ComputePool, ThreadsAreNamedAndHaveSmallStacks) {
    ComputePool pool(3);
    ASSERT_EQ(pool.size(), 3u);
    std::barrier sync(4);
    std::mutex mu;
    std::set<std::string> names;
    std::set<size_t> stacks;
    for (int i = 0; i < 3; ++i) {
        pool.spawn([&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            pthread_attr_t attr;
            size_t stack = 0;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            {
                std::lock_guard lk(mu);
                names.insert(name);
                stacks.insert(stack);
            }
            sync.arrive_and_wait();  // all three jobs at once: three threads
        });
    }
    sync.arrive_and_wait();
    EXPECT_EQ(names, (std::set<std::string>{"varn-compute-0", "varn-compute-1", "varn-compute-2"}));
#ifdef VARN_SANITIZER_BUILD
    // The sanitizers enlarge thread stacks for their own bookkeeping.
    EXPECT_GE(*stacks.begin(), 262144u);
#else
    EXPECT_EQ(stacks, (std::set<size_t>{262144}));
#endif
}
