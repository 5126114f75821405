#include "varn_base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varn_base;

namespace {

struct Seen {
    uint32_t level;
    std::string target, message;
};
std::vector<Seen>* g_seen = nullptr;

void record(uint32_t level, const char* t, size_t tl, const char* m, size_t ml) {
    g_seen->push_back({level, std::string(t, tl), std::string(m, ml)});
}

// Counts how often a message argument is formatted.
struct Counted {
    int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<std::string_view>::format("x", ctx);
    }
};

TEST(LogHook, WithoutACallbackEverythingIsDropped) {
    EXPECT_EQ(log::max_level(), 0u);
    log::emit(5, "varn::util", "nothing happens");
}

TEST(LogHook, LevelCheckSkipsBuildingUnwantedMessages) {
    std::vector<Seen> seen;
    g_seen = &seen;
    log::install(&record, 3);
    int formatted = 0;
    for (uint32_t level : {2u, 3u, 4u, 5u})
        log::write(level, "varn_storage::read", "level {} {}", level, Counted{&formatted});
    log::install(nullptr, 0);
    g_seen = nullptr;
    EXPECT_EQ(formatted, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, 3u);
    EXPECT_EQ(seen[0].target, "varn_storage::read");
    EXPECT_EQ(seen[0].message, "level 3 x");
    EXPECT_EQ(seen[2].level, 5u);
    EXPECT_EQ(log::max_level(), 0u);
}

namespace {
int g_depth = 0;
void relog(uint32_t level, const char*, size_t, const char*, size_t) {
    if (g_depth++ == 0) log::emit(level, "inner", "again");  // a callback may log itself
}
}  // namespace

TEST(LogHook, CallbackMayLogWithoutDeadlock) {
    g_depth = 0;
    log::install(&relog, 0);
    log::emit(4, "outer", "first");
    log::install(nullptr, 0);
    EXPECT_EQ(g_depth, 2);
}
