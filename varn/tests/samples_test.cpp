// Every event kind and every call, filled with sample values by the
// generator, written by our writer and compared with the bytes that Python's
// json module makes of the same values (sorted keys for events, declaration
// order for calls; compact, non-ASCII kept).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "samples.hpp"
#include "varn/json.hpp"

namespace {

std::vector<std::string> read_lines(const std::string& name) {
    std::ifstream in(std::string(VARN_SAMPLES_DIR) + "/" + name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(Samples, EveryEventKindMatchesTheOracle) {
    const auto events = varn::samples::events();
    const auto expected = read_lines("events.jsonl");
    ASSERT_EQ(events.size(), expected.size());
    ASSERT_EQ(events.size(), 2 * varn::kEventKindCount);
    for (size_t i = 0; i < events.size(); ++i) {
        auto json = varn::to_json(events[i]);
        ASSERT_TRUE(json.has_value()) << events[i].tag() << ": " << json.error().message;
        EXPECT_EQ(*json, expected[i]) << events[i].tag();
    }
}

TEST(Samples, EveryCallMatchesTheOracle) {
    const auto commands = varn::samples::commands();
    const auto expected = read_lines("commands.jsonl");
    ASSERT_EQ(commands.size(), expected.size());
    ASSERT_EQ(commands.size(), 2 * varn::kCommandKindCount);
    for (size_t i = 0; i < commands.size(); ++i) {
        auto json = varn::to_json(commands[i]);
        ASSERT_TRUE(json.has_value()) << commands[i].name() << ": " << json.error().message;
        EXPECT_EQ(*json, expected[i]) << commands[i].name();
    }
}

TEST(Samples, GlobalsMatchTheOracle) {
    auto json = varn::record_json(varn::samples::globals(), varn::KeyOrder::Declared);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, read_lines("globals.json").at(0));
}

TEST(Samples, CopiesCompareEqualAndKeepTheirKind) {
    const auto events = varn::samples::events();
    for (const auto& e : events) {
        varn::VarnEvent copy = e;
        EXPECT_EQ(copy, e);
        EXPECT_EQ(copy.kind(), e.kind());
        EXPECT_NE(copy.data(), e.data());
    }
    const auto commands = varn::samples::commands();
    for (const auto& c : commands) {
        varn::VarnCommand copy = c;
        EXPECT_EQ(copy, c);
    }
}
