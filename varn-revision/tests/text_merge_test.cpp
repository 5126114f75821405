#include "varn_revision/text_merge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "varn_testing/fixtures.hpp"

using namespace varn_revision;

TEST(DecodeTextWithBom, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", ""},
        {"\xFF\xFE", ""},
        {std::string("\xFF\xFE\x41\x00", 4), "A"},
        {std::string("\xFE\xFF\x00\x41", 4), "A"},
        {std::string("\xFF\xFE\x41\x00\x42", 5), "A"},
        {std::string("\xFF\xFE\x00\xD8", 4), fffd},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
        {std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00", 8), "A\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\xD8\x3D\x00\x42", 6), fffd + "B"},  // the unit after a lone high is kept
        {std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8), fffd + "\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\xDC\x00", 4), fffd},  // a lone low surrogate
        {std::string("\xFE\xFF\x00\x41\xD8\x3D", 6), "A" + fffd},
        {"\xEF\xBB\xBF"
         "abc",
         "abc"},
        {"\xEF\xBB", fffd},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xFF", fffd},
        {"\xFE", fffd},
        {"plain \xC3\xA4", "plain \xC3\xA4"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::decode_text_with_bom(c.in), c.out) << c.in.size();
}

namespace {

// GNU diff3 as the oracle of the merged text with the ancestor section.
std::string diff3_merge(const std::string& ancestor, const std::string& ours, const std::string& theirs,
                        bool& conflicted) {
    varn_testing::TempDir dir;
    auto write = [&](const char* name, const std::string& body) {
        std::ofstream(dir.path() / name, std::ios::binary) << body;
        return (dir.path() / name).string();
    };
    std::string o = write("ours", ours), a = write("base", ancestor), t = write("theirs", theirs);
    std::string cmd = "diff3 -m -L ours -L original -L theirs '" + o + "' '" + a + "' '" + t + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    conflicted = WEXITSTATUS(rc) == 1;
    return out;
}

}  // namespace

TEST(MergeTextThreeWay, AgreesWithDiff3) {
    struct Case {
        const char* name;
        std::string ancestor, ours, theirs;
        bool conflicted;
        bool oracle;  // diff3 -m brackets identical changes on both sides; no oracle there
    };
    const Case cases[] = {
        {"identical change", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n", false, false},
        {"one side only", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nC\n", false, true},
        {"separate regions", "1\n2\n3\n4\n5\n6\n7\n", "one\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\n4\n5\n6\nseven\n", false,
         true},
        {"one conflict", "a\nb\nc\n", "a\nmine\nc\n", "a\nyours\nc\n", true, true},
        {"two conflicts", "1\n2\n3\n4\n5\n6\n7\n", "x\n2\n3\n4\n5\n6\ny\n", "p\n2\n3\n4\n5\n6\nq\n", true, true},
        {"insert and delete", "a\nb\nc\nd\ne\nf\n", "a\nnew\nb\nc\nd\ne\nf\n", "a\nb\nc\nd\nf\n", false, true},
        {"no final newline", "a\nb", "a\nc", "a\nb", false, true},
    };
    for (const auto& c : cases) {
        auto got = text::merge_text_three_way(c.ancestor, c.ours, c.theirs);
        EXPECT_EQ(got.conflicted, c.conflicted) << c.name;
        if (!c.oracle) {
            EXPECT_EQ(got.text, c.ours) << c.name;
            continue;
        }
        bool oracle_conflicted = false;
        std::string want = diff3_merge(c.ancestor, c.ours, c.theirs, oracle_conflicted);
        EXPECT_EQ(oracle_conflicted, c.conflicted) << c.name;
        EXPECT_EQ(got.text, want) << c.name;
    }
}

TEST(MergeTextThreeWay, ConflictBlocksAndLabels) {
    auto plain = text::merge_text_three_way("a\nb\nc\n", "a\nmine\nc\n", "a\nyours\nc\n");
    EXPECT_TRUE(plain.conflicted);
    EXPECT_EQ(plain.text, "a\n<<<<<<< ours\nmine\n||||||| original\nb\n=======\nyours\n>>>>>>> theirs\nc\n");

    auto two = text::merge_text_three_way("1\n2\n3\n4\n5\n6\n7\n", "x\n2\n3\n4\n5\n6\ny\n", "p\n2\n3\n4\n5\n6\nq\n");
    size_t blocks = 0;
    for (size_t at = two.text.find("<<<<<<< "); at != std::string::npos; at = two.text.find("<<<<<<< ", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 2u);

    auto labelled = text::merge_text_three_way("a\nb\nc\n", "a\nmine\nc\n", "a\nyours\nc\n", "base", "mine", "yours");
    EXPECT_EQ(labelled.text, "a\n<<<<<<< mine\nmine\n||||||| base\nb\n=======\nyours\n>>>>>>> yours\nc\n");
}

TEST(MergeTextThreeWay, LabelsNeverRewriteContent) {
    // Content lines that look like default markers stay as they are.
    std::string base = "<<<<<<< ours\nx\n>>>>>>> theirs\n||||||| original\n";
    auto r = text::merge_text_three_way(base, base + "left\n", base + "right\n", "base@1", "target@2", "source@3");
    EXPECT_TRUE(r.conflicted);
    EXPECT_EQ(r.text.rfind(base, 0), 0u) << r.text;
    EXPECT_NE(r.text.find("<<<<<<< target@2\nleft\n||||||| base@1\n=======\nright\n>>>>>>> source@3\n"),
              std::string::npos)
        << r.text;
    auto clean = text::merge_text_three_way(base, base, base + "more\n", "b", "o", "t");
    EXPECT_FALSE(clean.conflicted);
    EXPECT_EQ(clean.text, base + "more\n");
}
