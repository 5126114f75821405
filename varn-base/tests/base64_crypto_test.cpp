#include <gtest/gtest.h>

#include <fmt/core.h>
#include <cstdio>
#include <string>
#include <vector>

#include "varn_base/base64.hpp"
#include "varn_base/crypto.hpp"

namespace {

using namespace varn_base;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardVectorsRoundTrip) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, enc] : cases) {
        EXPECT_EQ(base64::encode(base64::as_bytes(plain)), enc);
        auto dec = base64::decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(*dec, bytes_of(plain));
    }
}

TEST(Base64, StandardDecodeRefusesNonCanonicalText) {
    const char* bad[] = {
        "Zg",       // padding missing
        "Zg=",      // padding short
        "Zg===",    // padding surplus
        "Zh==",     // non-zero trailing bits
        "Zm9=",     // non-zero trailing bits with one pad
        "Zm9v\n",   // line break
        "Zm 9v",    // blank
        "Zm-v",     // URL-safe alphabet
        "Zm_v",
        "Z===",
        "=Zm9",
        "Zg==Zg==", // padding inside
    };
    for (auto t : bad) EXPECT_FALSE(base64::decode(t).has_value()) << t;
}

TEST(Base64, UrlSafeIsUnpaddedAndStrict) {
    std::vector<uint8_t> all = {0xFB, 0xFF, 0xBF, 0xFE};
    EXPECT_EQ(base64::encode_url(all), "-_-__g");
    EXPECT_EQ(base64::encode(all), "+/+//g==");
    auto back = base64::decode_url("-_-__g");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
    for (auto t : {"-_-__g==", "+/+//g", "-_-__h", "A"}) EXPECT_FALSE(base64::decode_url(t).has_value()) << t;
}

TEST(Sha256, MatchesKnownDigests) {
    auto hex = [](const crypto::Sha256Digest& d) {
        std::string s;
        for (auto b : d) s += fmt::format("{:02x}", b);
        return s;
    };
    EXPECT_EQ(hex(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(crypto::sha256(base64::as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// NIST GCM test vector (AES-256, 96-bit IV, no AAD): gcmEncryptExtIV256
// case with a 16-byte plaintext.
TEST(AesGcm, SealsAndOpensKnownVector) {
    auto unhex = [](std::string_view h) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        return v;
    };
    auto key = unhex("0000000000000000000000000000000000000000000000000000000000000000");
    auto nonce = unhex("000000000000000000000000");
    auto pt = unhex("00000000000000000000000000000000");
    auto k = crypto::AesGcmKey::make(key);
    ASSERT_TRUE(k);
    std::span<const uint8_t, 12> n(nonce.data(), 12);
    auto sealed = k->seal(n, {}, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    auto opened = k->open(n, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);

    // Empty plaintext: the tag alone.
    auto tag_only = k->seal(n, {}, {});
    ASSERT_TRUE(tag_only);
    EXPECT_EQ(*tag_only, unhex("530f8afbc74536b9a963b4f1c4cb738b"));
}

TEST(AesGcm, RefusesWrongKeyLengthsAndAlteredInput) {
    for (size_t len : {0u, 1u, 16u, 31u, 33u}) {
        std::vector<uint8_t> key(len, 7);
        EXPECT_FALSE(crypto::AesGcmKey::make(key).has_value()) << len;
    }
    std::vector<uint8_t> key(32, 7);
    auto k = crypto::AesGcmKey::make(key);
    ASSERT_TRUE(k);
    std::array<uint8_t, 12> nonce{};
    auto sealed = k->seal(nonce, {}, base64::as_bytes("hello token"));
    ASSERT_TRUE(sealed);
    for (size_t i = 0; i < sealed->size(); ++i) {
        auto copy = *sealed;
        copy[i] ^= 1;
        EXPECT_FALSE(k->open(nonce, {}, copy).has_value()) << i;
    }
    std::array<uint8_t, 12> other{};
    other[11] = 1;
    EXPECT_FALSE(k->open(other, {}, *sealed).has_value());
    EXPECT_FALSE(k->open(nonce, {}, std::span(sealed->data(), 15)).has_value());
}

TEST(Random, FillsDistinctBuffers) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(crypto::random_bytes(a));
    ASSERT_TRUE(crypto::random_bytes(b));
    EXPECT_NE(a, b);
}

}  // namespace
