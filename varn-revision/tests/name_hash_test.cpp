#include "varn_revision/name_hash.hpp"
#include "varn_revision/util/lower.hpp"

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
    EXPECT_EQ(util::to_lower("ABC-xyz_09"), "abc-xyz_09");
    EXPECT_EQ(util::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
    EXPECT_EQ(util::to_lower("I"), "i");                          // no Turkish dotless rule
    EXPECT_EQ(util::to_lower("\xC4\xB0"), "i\xCC\x87");           // İ -> i + combining dot (full mapping)
}
