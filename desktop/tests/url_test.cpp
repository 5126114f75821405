#include "orvatek_desktop_lib/url.hpp"

#include <gtest/gtest.h>

using orvatek_desktop_lib::percent_encode;

TEST(PercentEncode, EncodesEverythingButUnreserved) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"/", "%2F"},
        {"%", "%25"},
        {"+", "%2B"},
        {"\n", "%0A"},
        {"\xc3\xa9", "%C3%A9"},
        {"a=b&c", "a%3Db%26c"},
        {std::string("\0", 1), "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}
