#include "varn_revision/name_hash.hpp"
#include "varn_revision/util/lower.hpp"

#include <gtest/gtest.h>

using namespace varn_revision;

TEST(NameHash, EmptyNameHasTheStandardValue) { EXPECT_EQ(node_name_hash(""), 0x2d06800538d394c2ULL); }

TEST(NameHash, CaseVariantsShareOneHash) {
    const std::pair<const char*, const char*> same[] = {
        {"README.md", "readme.md"},
        {"ReadMe.MD", "readme.md"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},                                 // Äpfel / äpfel
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},         // ΣΑΣ / σας (final sigma)
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},         // МИР / мир
    };
    for (auto [a, b] : same) EXPECT_EQ(node_name_hash(a), node_name_hash(b)) << a << " / " << b;
    EXPECT_NE(node_name_hash("a.txt"), node_name_hash("b.txt"));
}

// The plain hash takes the bytes as they are: the case variants that share a
// name hash get three different values, and the name hash is the plain hash
// of the lower-cased form.
TEST(NameHash, PlainHashKeepsCase) {
    EXPECT_EQ(xxh3_64(""), 0x2d06800538d394c2ULL);
    const uint64_t a = xxh3_64("README.md"), b = xxh3_64("readme.md"), c = xxh3_64("ReadMe.MD");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    EXPECT_EQ(node_name_hash("README.md"), b);
    EXPECT_EQ(node_name_hash("\xC4\xB0x"), xxh3_64("i\xCC\x87x"));
}

TEST(NameHash, LowerCasingIsFullAndLocaleFree) {
    EXPECT_EQ(util::to_lower("ABC-xyz_09"), "abc-xyz_09");
    EXPECT_EQ(util::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
    EXPECT_EQ(util::to_lower("I"), "i");                          // no Turkish dotless rule
    EXPECT_EQ(util::to_lower("\xC4\xB0"), "i\xCC\x87");           // İ -> i + combining dot (full mapping)
}
