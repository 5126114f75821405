#include "varn_revision/name_hash.hpp"

#include <gtest/gtest.h>

using namespace varn_revision;

TEST(NameHash, EmptyNameHasTheStandardValue) { EXPECT_EQ(xxh3_64(""), 0x2d06800538d394c2ULL); }

TEST(NameHash, CaseVariantsShareOneHash) {
    const std::pair<const char*, const char*> same[] = {
        {"README.md", "readme.md"},
        {"ReadMe.MD", "readme.md"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},                                 // Äpfel / äpfel
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},         // ΣΑΣ / σας (final sigma)
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},         // МИР / мир
    };
    for (auto [a, b] : same) EXPECT_EQ(xxh3_64(a), xxh3_64(b)) << a << " / " << b;
    EXPECT_NE(xxh3_64("a.txt"), xxh3_64("b.txt"));
}

TEST(NameHash, LowerCasingIsFullAndLocaleFree) {
    EXPECT_EQ(to_lowercase("ABC-xyz_09"), "abc-xyz_09");
    EXPECT_EQ(to_lowercase("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
    EXPECT_EQ(to_lowercase("I"), "i");                          // no Turkish dotless rule
    EXPECT_EQ(to_lowercase("\xC4\xB0"), "i\xCC\x87");           // İ -> i + combining dot (full mapping)
}

TEST(NameHash, LossyUtf8ReplacesEachIllFormedRunOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated 3-byte sequence: one replacement
        {"\xE2\x82x", "\xEF\xBF\xBD" "x"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}
