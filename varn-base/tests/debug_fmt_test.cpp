#include "varn_base/debug_fmt.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DebugFmt, ByteStrings) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, R"(b"")"},
        {{0x01}, R"(b"\x01")"},
        {{'a', ' ', '~'}, R"(b"a ~")"},
        {{'\t', '\n', '\r', 0, '"', '\\'}, R"(b"\t\n\r\0\"\\")"},
        {{0x7F, 0x80, 0xAB, 0xFF, 0x1F}, R"(b"\x7f\x80\xab\xff\x1f")"},
        {{0xC3, 0xA9}, R"(b"\xc3\xa9")"},  // UTF-8 is still shown byte by byte
    };
    for (const Case& c : cases) EXPECT_EQ(varn_base::debug_bytes(c.bytes), c.text);
}

}  // namespace
