#include "varn_revision/filter/filter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "varn_testing/fixtures.hpp"

using namespace varn_revision;
using filter::Filter;
using filter::FilterRules;
using util::Glob;
using util::RepoPath;

TEST(Glob, DialectTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        // * and ? stay within one component
        {"*.log", "a.log", true},
        {"*.log", "dir/a.log", false},
        {"a*", "a", true},
        {"*", "", true},
        {"*.log", "a.log/x", false},
        {"*\xC3\xA4", "x\xC3\xA4", true},
        {"*/x", "a/x", true},
        {"*/x", "a/b/x", false},
        {"*x*y", "axbxy", true},
        {"*x*y", "axb/y", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"?", "\xC3\xA4", true},  // one character, two bytes
        // ** spans components
        {"**", "a/b/c", true},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"**/x", "a/bx", false},
        {"a/**", "a/b", true},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"a/**", "ab/c", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"a**b", "axxb", true},
        {"a**b", "ax/xb", false},
        // classes
        {"[abc].txt", "b.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "dx", true},
        {"[^a-c]x", "ax", false},
        {"[]]", "]", true},
        {"a[/]b", "a/b", false},
        {"[\xC3\xA4\xC3\xB6]", "\xC3\xB6", true},
        // alternatives
        {"*.{png,jpg}", "x.jpg", true},
        {"*.{png,jpg}", "x.gif", false},
        {"{a,b/{c,d}}/e", "b/d/e", true},
        {"{a,b/{c,d}}/e", "b/e", false},
        // escapes and unclosed syntax are literal
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"[x", "[x", true},
        {"{x", "{x", true},
        {"!x", "!x", true},
        // a backslash in the text is a separator
        {"a/b", "a\\b", true},
        {"*", "a\\b", false},
        {"**/b", "a\\b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

namespace {

struct Probe {
    const char* path;
    bool is_dir;
    bool ignored;
};

void expect_rules(const FilterRules& rules, std::initializer_list<Probe> probes, const char* what) {
    for (const auto& p : probes)
        EXPECT_EQ(rules.matches(RepoPath::from_str(p.path), p.is_dir), p.ignored) << what << ": " << p.path;
}

FilterRules rules_of(std::string_view text, std::vector<FilterRules::Problem>* problems = nullptr,
                     const util::LogHook& log = {}) {
    std::vector<FilterRules::Problem> local;
    return FilterRules::parse(text, "rules", problems ? *problems : local, log);
}

}  // namespace

TEST(FilterRules, IgnoreFileScenarios) {
    expect_rules(rules_of("build/"),
                 {{"build", true, true},
                  {"sub/build", true, true},
                  {"build", false, false},
                  {"build/x", false, true},
                  {"build/x/y", false, true}},
                 "build/");
    expect_rules(rules_of("/build"), {{"build", true, true}, {"build/x", false, true}, {"sub/build", true, false}},
                 "/build");
    expect_rules(rules_of("build"), {{"build", false, true}, {"sub/build", false, true}, {"build/x", false, false}},
                 "build");
    expect_rules(rules_of("*.log\n!keep.log"),
                 {{"a.log", false, true}, {"keep.log", false, false}, {"d/keep.log", false, false}}, "re-include");
    expect_rules(rules_of("!keep.log\n*.log"), {{"keep.log", false, true}}, "reverse order");
    expect_rules(rules_of("!!x"), {{"x", false, true}}, "double negation");
    expect_rules(rules_of("\\!x"), {{"!x", false, true}, {"x", false, false}}, "escaped bang");
    expect_rules(rules_of("# comment\n   \n\t\n"), {{"# comment", false, false}}, "comments");
    expect_rules(rules_of("Build"), {{"sub/BUILD", false, true}}, "case-insensitive");
    expect_rules(rules_of("x"), {{".", false, false}, {"", true, false}}, "root and dot");
    expect_rules(rules_of("  spaced.txt  \r\nnext"), {{"spaced.txt", false, true}, {"next", false, true}},
                 "trim, CRLF");
    // A line that is not UTF-8 ends the reading; the rules before it stay.
    expect_rules(rules_of("a\n\xFF\nb"), {{"a", false, true}, {"b", false, false}}, "bad utf-8");
}

TEST(FilterRules, ViewScenarios) {
    std::vector<std::string> logged;
    util::LogHook log{util::LogLevel::Debug, [&](util::LogLevel level, std::string_view target, std::string_view msg) {
                          EXPECT_EQ(level, util::LogLevel::Warn);
                          EXPECT_EQ(target, "varn_revision::filter");
                          logged.emplace_back(msg);
                      }};
    rules_of("!src/a", nullptr, log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], FilterRules::kInclusionsOnlyWarning);

    logged.clear();
    auto view = rules_of("**\n!src/a", nullptr, log);
    EXPECT_TRUE(logged.empty());
    expect_rules(view,
                 {{"src", true, false},
                  {"src/a", true, false},
                  {"src/a/x.c", false, false},
                  {"src/b", true, true},
                  {"docs", true, true},
                  {"src", false, true}},
                 "narrowed view");

    std::vector<FilterRules::Problem> problems;
    auto refused = rules_of("**\n!**/x\n!src/a", &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 2u);
    EXPECT_EQ(problems[0].text,
              "filter inclusions cannot start with ** as that will force traversal of the entire revision tree");
    // The good lines around the refused one are kept.
    expect_rules(refused, {{"src/a", true, false}, {"other", false, true}}, "after refusal");
}

TEST(Filter, BuiltinsAlwaysApply) {
    varn_testing::TempDir dir;
    auto missing = Filter::load(dir.path() / ".varnignore", dir.path() / "view");
    EXPECT_TRUE(missing.problems.empty());
    EXPECT_TRUE(missing.filter->view.empty());
    EXPECT_EQ(missing.filter->ignore.rules().size(), 6u);
    const auto& f = *missing.filter;
    for (const char* p : {".varn", "a/b/.varn", ".wyv", "x.txt~mine", "d/x~theirs", "x~base", "f.~varntemp", "F~MINE"})
        EXPECT_TRUE(f.matches(RepoPath::from_str(p), false, Filter::kIgnore)) << p;
    EXPECT_FALSE(f.matches(RepoPath::from_str("mine"), false, Filter::kIgnore));

    // A refused inclusion no longer drops the whole filter: the built-ins and
    // the file's other lines stay, and the bad line is reported.
    {
        std::ofstream(dir.path() / ".varnignore") << "*.tmp\n!**/keep\n!x~mine\n";
        std::ofstream(dir.path() / "view") << "!**/a\n";
    }
    auto loaded = Filter::load(dir.path() / ".varnignore", dir.path() / "view");
    ASSERT_EQ(loaded.problems.size(), 2u);
    EXPECT_EQ(loaded.problems[0].file, dir.path() / ".varnignore");
    EXPECT_EQ(loaded.problems[0].line, 2u);
    EXPECT_EQ(loaded.problems[1].file, dir.path() / "view");
    const auto& g = *loaded.filter;
    EXPECT_TRUE(g.matches(RepoPath::from_str("a.tmp"), false, Filter::kIgnore));
    EXPECT_TRUE(g.matches(RepoPath::from_str(".varn"), true, Filter::kIgnore));
    // A '!' line of the ignore file cannot re-include a built-in.
    EXPECT_TRUE(g.matches(RepoPath::from_str("x~mine"), false, Filter::kIgnore));
}

TEST(Filter, SelectorsAndReporting) {
    Filter f;
    f.ignore.add_exclusion("*.o");
    f.view.add_exclusion("docs/");
    std::vector<filter::FilterExcludeEvent> sent;
    auto send = [&](filter::FilterExcludeEvent&& e) { sent.push_back(std::move(e)); };
    auto obj = RepoPath::from_str("Docs/A.o");
    EXPECT_FALSE(f.matches(obj, false, 0));
    EXPECT_FALSE(f.matches_and_report(obj, false, 0, send));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(f.matches_and_report(obj, false, Filter::kIgnore | Filter::kView, send));
    EXPECT_TRUE(f.matches_and_report(RepoPath::from_str("Docs/readme"), false, Filter::kIgnore | Filter::kView, send));
    EXPECT_FALSE(f.matches_and_report(RepoPath::from_str("Docs/readme"), false, Filter::kIgnore, send));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (filter::FilterExcludeEvent{filter::FilterExcludeEvent::Ignore, "Docs/A.o"}));
    EXPECT_EQ(sent[1], (filter::FilterExcludeEvent{filter::FilterExcludeEvent::View, "Docs/readme"}));
    EXPECT_FALSE(f.matches(RepoPath::root(), true, Filter::kIgnore | Filter::kView));
}

TEST(FilterRules, LiteralRulesHaveNoGlobMeaning) {
    FilterRules rules;
    rules.add_exclusion("**");
    rules.add_literal_inclusion(RepoPath::from_str("Art/[x].txt"));
    rules.add_literal_inclusion(RepoPath::from_str("a*b/{c,d}"));
    expect_rules(rules,
                 {{"art", true, false},
                  {"art/[x].txt", false, false},
                  {"art/x.txt", false, true},
                  {"art/[x].txt/inner", false, false},
                  {"art/other", false, true},
                  {"a*b", true, false},
                  {"axb", true, true},
                  {"a*b/{c,d}", false, false},
                  {"a*b/c", false, true}},
                 "literal inclusions");
    FilterRules ex;
    ex.add_literal_exclusion(RepoPath::from_str("dir/?"));
    expect_rules(ex,
                 {{"dir/?", false, true}, {"dir/?/x", false, true}, {"dir/a", false, false}, {"dir/?x", false, false}},
                 "literal exclusion");
}

// What sits at a rule file's name is read only when it is a regular file of
// at most 16 MiB: a FIFO would hang the load and /dev/zero would grow memory
// without end. Either gives one problem and no rules; the built-ins stay.
TEST(Filter, RuleFilesMustBeRegularAndBounded) {
    varn_testing::TempDir dir;
    const auto ignore = dir.path() / ".varnignore";
    const auto view = dir.path() / "view";
    ASSERT_EQ(::mkfifo(ignore.c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", view);
    auto odd = Filter::load(ignore, view);
    ASSERT_EQ(odd.problems.size(), 2u);
    for (const auto& p : odd.problems) {
        EXPECT_EQ(p.line, 0u);
        EXPECT_EQ(p.text, FilterRules::kNotARegularRuleFile);
    }
    EXPECT_EQ(odd.filter->ignore.rules().size(), 6u);
    EXPECT_TRUE(odd.filter->view.empty());

    std::filesystem::remove(ignore);
    std::filesystem::remove(view);
    {
        std::ofstream big(ignore, std::ios::binary);
        std::string line(1023, 'a');
        line.push_back('\n');
        for (int i = 0; i < 16 * 1024; ++i) big << line;  // exactly 16 MiB: still read
    }
    std::filesystem::create_directory(view);
    auto at_cap = Filter::load(ignore, view);
    ASSERT_EQ(at_cap.problems.size(), 1u);
    EXPECT_EQ(at_cap.problems[0].file, view);
    EXPECT_EQ(at_cap.problems[0].text, FilterRules::kNotARegularRuleFile);
    EXPECT_EQ(at_cap.filter->ignore.rules().size(), 16u * 1024 + 6);
    std::ofstream(ignore, std::ios::app) << "x";
    auto over = Filter::load(ignore, dir.path() / "missing");
    ASSERT_EQ(over.problems.size(), 1u);
    EXPECT_EQ(over.problems[0].text, FilterRules::kRuleFileTooLarge);
    EXPECT_EQ(over.filter->ignore.rules().size(), 6u);
}
