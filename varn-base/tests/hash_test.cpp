#include "varn_base/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace varn_base;

namespace {

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHex32 = "00112233445566778899aabbccddeeff";

std::string b3sum_of(const std::vector<uint8_t>& data) {
    auto path = std::filesystem::temp_directory_path() / ("varn-b3-" + std::to_string(::getpid()));
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string cmd = "b3sum --no-names '" + path.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[128] = {};
    std::string out;
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

TEST(Hash, MatchesB3sumOracle) {
    std::mt19937 rng(42);
    for (size_t size : {0u, 1u, 3u, 64u, 1023u, 1024u, 1025u, 65536u, 1u << 20}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(Hash::of(data).fmt_hex(), b3sum_of(data)) << "size " << size;
    }
}

TEST(Hash, KnownDigestOfEmptyInput) {
    EXPECT_EQ(Hash::of(std::string_view{}).fmt_hex(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Address, TextFormRoundTripsAndIsLowerCase) {
    auto a = Address::parse("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF-00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_text(), kHex64 + "-" + kHex32);
    EXPECT_EQ(fmt::format("{}", *a), kHex64 + "-" + kHex32);
    EXPECT_EQ(a->hash.bytes[0], 0x01);
    EXPECT_EQ(a->context.bytes[15], 0xff);
}

TEST(Address, HashAloneGivesZeroContext) {
    auto a = Address::parse(kHex64);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->context.is_zero());
    EXPECT_EQ(a->to_text(), kHex64 + "-" + std::string(32, '0'));
}

struct ParseCase {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
};

class AddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressParse, ReportsTheFirstError) {
    const auto& c = GetParam();
    auto r = Address::parse(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r.has_value());
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

std::string with_char(std::string s, size_t i, char c) {
    s[i] = c;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressParse,
    ::testing::Values(
        ParseCase{"empty", "", "Invalid string length"},
        ParseCase{"digits63", kHex64.substr(0, 63), "Invalid string length"},
        ParseCase{"digits65", kHex64 + "0", "Invalid string length"},
        ParseCase{"leading_space", " " + kHex64, "Invalid string length"},
        ParseCase{"trailing_space", kHex64 + " ", "Invalid string length"},
        ParseCase{"short_context", kHex64 + "-" + kHex32.substr(0, 31), "Invalid string length"},
        ParseCase{"single_hyphen", kHex64 + "-", "Invalid string length"},
        ParseCase{"two_hyphens", kHex64 + "-" + kHex32 + "-", "Invalid string length"},
        ParseCase{"two_hyphens_bad_hash", "zz-" + kHex32 + "-" + kHex32, "Invalid string length"},
        ParseCase{"g_in_hash", with_char(kHex64, 5, 'g'), "Invalid character 'g' at position 5"},
        ParseCase{"g_in_context", kHex64 + "-" + with_char(kHex32, 5, 'g'), "Invalid character 'g' at position 5"},
        ParseCase{"zz_first", "zz" + kHex64.substr(2), "Invalid character 'z' at position 0"},
        ParseCase{"odd_position", with_char(kHex64, 7, 'x'), "Invalid character 'x' at position 7"},
        ParseCase{"quote_char", with_char(kHex64, 2, '\''), "Invalid character '\\'' at position 2"},
        ParseCase{"bad_hash_before_bad_context", with_char(kHex64, 3, 'q') + "-00",
                  "Invalid character 'q' at position 3"},
        ParseCase{"upper_case", "ABCDEF" + kHex64.substr(6) + "-" + kHex32, ""},
        ParseCase{"full", kHex64 + "-" + kHex32, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexParsers, FixedSizeParsersCheckLength) {
    EXPECT_EQ(Hash::parse_hex(kHex32).error().kind, HexError::Kind::InvalidLength);
    EXPECT_EQ(AddressContext::parse_hex(kHex64).error().kind, HexError::Kind::InvalidLength);
    EXPECT_EQ(AddressContext::parse_hex(kHex32)->fmt_hex(), kHex32);
    EXPECT_EQ(decode_hex("abc").error().to_string(), "Odd number of digits");
    auto nonascii = Hash::parse_hex(std::string("\xc3\xa9") + kHex64.substr(2));
    EXPECT_EQ(nonascii.error().to_string(), "Invalid character '\xc3\x83' at position 0");
}

TEST(FromSlice, ShortInputGivesZeroValue) {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    auto s = [&](size_t n) { return std::span<const uint8_t>(bytes.data(), n); };
    EXPECT_TRUE(Hash::from_slice(s(31)).is_zero());
    EXPECT_EQ(Hash::from_slice(s(33)).bytes[31], 32);
    EXPECT_TRUE(AddressContext::from_slice(s(15)).is_zero());
    EXPECT_EQ(Address::from_slice(s(47)), Address{});
    auto a = Address::from_slice(s(48));
    EXPECT_EQ(a.hash.bytes[0], 1);
    EXPECT_EQ(a.context.bytes[0], 33);
    EXPECT_EQ(Address::from_hash(a.hash).context, AddressContext{});
}

TEST(Buffers, ToBufferCopiesAndSharesOnClone) {
    Hash h = Hash::of(std::string_view("abc"));
    Bytes b = h.to_buffer();
    EXPECT_EQ(b.size(), 32u);
    Bytes clone = b;
    EXPECT_EQ(clone.data(), b.data());
    EXPECT_EQ(b.use_count(), 2);
    EXPECT_EQ(Hash::from_buffer(clone), h);
    EXPECT_EQ(AddressContext{}.to_buffer().size(), 16u);
    EXPECT_EQ(Hash::from_buffer(b.slice(1, 31)), Hash{});
}

TEST(TypedBytes, ZeroFillsMissingRecords) {
    EXPECT_TRUE(TypedBytes::with_records({}, 0).empty());
    std::vector<uint8_t> in(40, 7);
    auto out = TypedBytes::with_records(in, 3);
    ASSERT_EQ(out.size(), 96u);
    EXPECT_EQ(out[39], 7);
    EXPECT_EQ(out[40], 0);
    EXPECT_EQ(out[95], 0);
    std::vector<uint8_t> exact(64, 9);
    EXPECT_EQ(TypedBytes::with_records(exact, 2), exact);
}

TEST(TypedBytesDeathTest, LongerInputIsFatal) {
    std::vector<uint8_t> in(33, 1);
    EXPECT_DEATH(TypedBytes::with_records(in, 1), "more bytes than records");
}
