// User text that reaches paths and ignore rules: any bytes must neither stop
// the process nor cost more than a bound proportional to the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fuzz_driver.hpp"
#include "varn_revision/util/glob.hpp"
#include "varn_revision/util/path.hpp"

using varn_revision::testing::fuzz;
using varn_revision::testing::Mutator;
using varn_revision::util::Glob;
using varn_revision::util::RepoPath;
namespace detail = varn_revision::util::detail;

namespace {

std::string text_of(std::span<const uint8_t> in) { return std::string(in.begin(), in.end()); }

std::string pick(Mutator& m, std::string_view alphabet, size_t max_len) {
    std::string s;
    for (size_t n = m.below(max_len + 1); n > 0; --n) s.push_back(alphabet[m.below(alphabet.size())]);
    return s;
}

// Steps allowed for one alternative of `pattern` over `text`.
size_t bound(std::string_view pattern, std::string_view text) { return 2 * (pattern.size() + 2) * (text.size() + 2); }

}  // namespace

// The table and the backtracking matcher agree on every pattern and name.
TEST(GlobMatchers, TableGivesTheBacktrackingAnswer) {
    Mutator m(0x61DB);
    // Multi-byte and stray bytes, both separators, every operator.
    const std::string pattern_alphabet = std::string("ab_.*?/[]!^-{},\\") + "\xC3\x84\x80";
    const std::string name_alphabet = std::string("ab_./\\") + "\xC3\x84\x80";
    size_t matched = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string name = pick(m, name_alphabet, 14);
        std::string pattern;
        if (m.below(2) == 0) {
            pattern = pick(m, pattern_alphabet, 10);
        } else {
            // The name with some characters turned into wildcards: many of these match.
            for (char c : name) {
                const size_t r = m.below(10);
                pattern += r < 3 ? "*" : r == 3 ? "?" : r == 4 ? "[a-z_]" : std::string(1, c);
            }
        }
        if (m.below(4) == 0) pattern = "**/" + pattern;
        if (m.below(6) == 0) pattern += "/**";
        if (m.below(6) == 0) pattern = "a/**/" + pattern;
        const Glob g(pattern);
        const auto slow = detail::run_glob(g, name, detail::GlobEngine::Backtracking);
        const auto table = detail::run_glob(g, name, detail::GlobEngine::Table);
        ASSERT_EQ(table.matched, slow.matched) << ::testing::PrintToString(pattern) << " ~ "
                                               << ::testing::PrintToString(name);
        ASSERT_EQ(g.matches(name), slow.matched);
        matched += slow.matched;
    }
    // The sample is not trivially one-sided.
    EXPECT_GT(matched, 4000u);
    EXPECT_LT(matched, 38000u);
}

// Patterns that sent the backtracking matcher into exponential work finish
// within a bound proportional to pattern x text.
TEST(GlobMatchers, PathologicalPatternsStayBounded) {
    std::string underscores;
    for (int i = 0; i < 61; ++i) underscores += "a_";
    underscores += "a";  // 123 bytes, no ".bak"
    const std::string as(36, 'a');
    struct Case {
        std::string pattern;
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {"*_*_*_*_*_*_*_*_*_*.bak", underscores, false},
        {"*_*_*_*_*_*_*_*_*_*.bak", underscores + ".bak", true},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as + "b", true},
        {"**/*a*a*a*a*a*a*/**/*b*b*b*b*", "x/" + as + "/y/z/" + std::string(40, 'b'), true},
        {"**/*a*a*a*a*a*a*/**/*b*b*b*b*c", "x/" + as + "/y/z/" + std::string(40, 'b'), false},
    };
    // The bound is one backtracking breaks already on a small case.
    const std::string small = "*a*a*a*a*a*a*b", twenty(20, 'a');
    EXPECT_GT(detail::run_glob(Glob(small), twenty, detail::GlobEngine::Backtracking).steps, 10 * bound(small, twenty));
    for (const auto& c : cases) {
        auto run = detail::run_glob(Glob(c.pattern), c.text, detail::GlobEngine::Auto);
        EXPECT_EQ(run.matched, c.match) << c.pattern;
        EXPECT_LE(run.steps, bound(c.pattern, c.text)) << c.pattern;
    }
}

// Any bytes as a repository path: no abort, the text kept as given, and the
// checked constructors answer (accept or InvalidPath) instead of stopping.
TEST(PathFuzz, AnyBytesAsARepositoryPath) {
    std::vector<std::vector<uint8_t>> seeds;
    for (std::string_view s : {"a/b/c", "\x80/\xC3\x84/x", "../x", "C:/x", "a//b/", "\\\\x\\y", "/a/\xFF\xFE"})
        seeds.emplace_back(s.begin(), s.end());
    fuzz(0xBA7, 20000, seeds, false, [](std::span<const uint8_t> in) {
        const std::string t = text_of(in);
        RepoPath p = RepoPath::from_str(t);
        EXPECT_EQ(p.as_str(), t);
        size_t parts = 0;
        for (RepoPath q = p; !q.is_root() && parts <= t.size(); ++parts) (void)q.pop_first();
        EXPECT_LE(parts, t.size());
        for (RepoPath q = p; !q.is_root();) q.pop();
        (void)p.file_name_lower();
        (void)p.parent_str();
        (void)RepoPath::join(p, t).lower_str();
        (void)RepoPath::join_normalized(t, t);
        (void)p.to_fs_path("/base");
        auto n = RepoPath::normalize_separators(t);
        auto u = RepoPath::from_user_path("/work/repo", "/work/repo/" + t);
        return n.has_value() || u.has_value();
    });
}

// Any bytes as a rule line and a name: the match stays within its bound.
TEST(GlobFuzz, AnyPatternAndNameStaysBounded) {
    std::vector<std::vector<uint8_t>> seeds;
    for (std::string_view s : {"*.tmp\na/b/c.tmp", "**/x/**\nq/x/y", "*a*a*a*b\naaaaaaaaaaaaaaaaaaaa", "[!a-z]?\nQz"})
        seeds.emplace_back(s.begin(), s.end());
    fuzz(0x61B, 20000, seeds, false, [](std::span<const uint8_t> in) {
        std::string t = text_of(in);
        // One alternative per pattern keeps the bound simple.
        std::replace(t.begin(), t.end(), '{', '[');
        const size_t cut = t.find('\n');
        const std::string pattern = t.substr(0, cut);
        const std::string name = cut == std::string::npos ? std::string() : t.substr(cut + 1);
        auto run = detail::run_glob(Glob(pattern), name, detail::GlobEngine::Auto);
        EXPECT_LE(run.steps, bound(pattern, name)) << ::testing::PrintToString(pattern);
        return run.matched;
    });
}
