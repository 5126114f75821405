#include "varn_revision/util/path.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "varn_revision/util/lower.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_revision;
using varn_revision::util::PathBuilder;
using varn_revision::util::PathWalker;
using varn_revision::util::RepoPath;

namespace {

std::vector<std::string> texts(const std::vector<RepoPath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.to_string());
    return out;
}

std::vector<RepoPath> paths_of(std::initializer_list<const char*> list) {
    std::vector<RepoPath> out;
    for (const char* t : list) out.push_back(RepoPath::from_str(t));
    return out;
}

}  // namespace

TEST(Lower, UnicodeFullMappingAndAsciiFastPathAgree) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC/Def", "abc/def"},
        {"\xC3\x84"
         "B",
         "\xC3\xA4"
         "b"},                                     // ÄB -> äb
        {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (longer in bytes)
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος (final sigma)
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ -> σο
        {"a\xFF"
         "B",
         "a\xFF"
         "b"},  // invalid byte passes through
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::to_lower(c.in), c.out) << c.in;
    // Never the process locale: Turkish dotless rules do not apply.
    EXPECT_EQ(util::to_lower("I"), "i");
}

TEST(RepoPath, NormalizeSeparatorsTable) {
    struct Case {
        const char* in;
        const char* out;  // null: refused with InvalidPath
    };
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {".", ""},
        {"./", ""},
        {"././", ""},
        {".\\", ""},
        {"\\a", "/a"},
        {"a\\b", "a/b"},
        {"a//b", "a/b"},
        {"a///b", "a//b"},
        {"a/b/", "a/b/"},
        {"a/./b", "a/./b"},
        {"a/../b", "a/../b"},
        {"..", nullptr},
        {"../a", nullptr},
        {"..a", nullptr},
        {"C:/a", nullptr},
        {"C:x", nullptr},
        {"a", "a"},
        {":", ":"},
        {"///x/y", "x/y"},
        {"././a", "a"},
    };
    for (const auto& c : cases) {
        auto r = RepoPath::normalize_separators(c.in);
        if (c.out == nullptr) {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_TRUE(r.error().is<kind::InvalidPath>());
            EXPECT_EQ(r.error().to_string(), std::string("invalid path: ") + c.in);
        } else {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(r->as_str(), c.out) << c.in;
            EXPECT_EQ(r->lower_str(), util::to_lower(c.out));
        }
    }
}

TEST(RepoPath, AccessorsAndCutting) {
    auto p = RepoPath::from_str("a/b/c");
    EXPECT_EQ(p.file_name(), "c");
    EXPECT_EQ(*p.parent_str(), "a/b");
    EXPECT_EQ(RepoPath::from_str("a").file_name(), "a");
    EXPECT_FALSE(RepoPath::from_str("a").parent_str().has_value());
    EXPECT_FALSE(RepoPath::root().parent_str().has_value());
    EXPECT_EQ(RepoPath::root().file_name(), "");
    EXPECT_EQ(RepoPath::from_str("a/").file_name(), "");

    p.pop();
    EXPECT_EQ(p.as_str(), "a/b");
    auto one = RepoPath::from_str("a");
    EXPECT_TRUE(one.pop().is_root());
    EXPECT_TRUE(RepoPath::root().pop().is_root());

    struct PopFirst {
        const char* in;
        const char* first;
        const char* rest;
    };
    for (auto c :
         {PopFirst{"a/b/c", "a", "b/c"}, PopFirst{"a", "a", ""}, PopFirst{"a/", "a", ""}, PopFirst{"", "", ""}}) {
        auto q = RepoPath::from_str(c.in);
        EXPECT_EQ(q.pop_first(), c.first) << c.in;
        EXPECT_EQ(q.as_str(), c.rest) << c.in;
        EXPECT_EQ(q.lower_str(), c.rest) << c.in;
    }
}

TEST(RepoPath, LowerRangesStayConsistentWhenLowerIsLonger) {
    // U+0130 lower-cases to two code points (3 bytes from 2).
    auto p = RepoPath::join(RepoPath::from_str("\xC4\xB0x"), "B\xC4\xB0");
    EXPECT_EQ(p.as_str(), "\xC4\xB0x/B\xC4\xB0");
    EXPECT_EQ(p.lower_str(), "i\xCC\x87x/bi\xCC\x87");
    EXPECT_EQ(p.file_name_lower(), "bi\xCC\x87");
    auto q = p;
    q.pop();
    EXPECT_EQ(q.lower_str(), "i\xCC\x87x");
    auto r = p;
    EXPECT_EQ(r.pop_first(), "\xC4\xB0x");
    EXPECT_EQ(r.lower_str(), "bi\xCC\x87");
    EXPECT_EQ(RepoPath::from_str("\xC3\x84"
                                 "B")
                  .lower_str(),
              "\xC3\xA4"
              "b");
}

TEST(RepoPath, JoinAndBuilder) {
    EXPECT_EQ(RepoPath::join(RepoPath::root(), "x").as_str(), "x");
    EXPECT_EQ(RepoPath::join(RepoPath::from_str("a"), "").as_str(), "a");
    EXPECT_EQ(RepoPath::join(RepoPath::from_str("a"), "X").lower_str(), "a/x");
    EXPECT_EQ(RepoPath::join(RepoPath::from_str("a/"), "x").as_str(), "a//x");
    EXPECT_EQ(RepoPath::join_normalized("a/", "/b").as_str(), "a/b");
    EXPECT_EQ(RepoPath::join_normalized("a//", "//b").as_str(), "a//b");
    EXPECT_TRUE(RepoPath::join_normalized("", "").is_root());

    PathBuilder b;
    b.push("a/").push("b");
    EXPECT_EQ(b.text(), "a/b");
    b.push("");
    EXPECT_EQ(b.text(), "a/b");
    b.pop();
    EXPECT_EQ(b.text(), "a");
    b.pop();
    EXPECT_TRUE(b.empty());

    auto s = RepoPath::from_str("dir/File").with_suffix(".TMP");
    EXPECT_EQ(s.as_str(), "dir/File.TMP");
    EXPECT_EQ(s.lower_str(), "dir/file.tmp");

    // The sole holder hands its strings over; a shared one copies.
    auto owned = RepoPath::from_str("Q/r");
    auto b1 = std::move(owned).into_builder();
    EXPECT_EQ(b1.text(), "Q/r");
    EXPECT_EQ(b1.lower(), "q/r");
    auto shared = RepoPath::from_str("x/y/z");
    auto cut = shared;
    cut.pop();
    auto b2 = std::move(cut).into_builder();
    EXPECT_EQ(b2.text(), "x/y");
    EXPECT_EQ(shared.as_str(), "x/y/z");
}

TEST(RepoPath, PrefixAndOverlap) {
    struct Case {
        const char* a;
        const char* b;
        bool starts;
        bool overlaps;
    };
    const Case cases[] = {
        {"a", "a/b", true, true}, {"a", "ab", false, false},    {"a", "a", true, true},
        {"", "a", false, true},   {"a/b", "a/c", false, false}, {"", "/a", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepoPath::starts_with(c.a, c.b), c.starts) << c.a << " " << c.b;
        EXPECT_EQ(RepoPath::overlaps(c.a, c.b), c.overlaps) << c.a << " " << c.b;
        EXPECT_EQ(RepoPath::overlaps(c.b, c.a), c.overlaps) << c.a << " " << c.b;
    }
    // The byte after the shorter text inside a character: no overlap.
    EXPECT_FALSE(RepoPath::overlaps("\xC3", "\xC3\xA4"));
}

TEST(RepoPath, OrderingIsBytewise) {
    auto v = paths_of({"b", "ab", "a0", "a/b", "a/", "a.txt", "a-b", "a", "a", "B", "A", ""});
    std::stable_sort(v.begin(), v.end());
    EXPECT_EQ(texts(v),
              (std::vector<std::string>{"", "A", "B", "a", "a", "a-b", "a.txt", "a/", "a/b", "a0", "ab", "b"}));
    EXPECT_NE(RepoPath::from_str("A"), RepoPath::from_str("a"));
    EXPECT_EQ(RepoPath::from_str("x/y"), RepoPath::join(RepoPath::from_str("x"), "y"));
    // Bytes compare unsigned: non-ASCII after ASCII.
    EXPECT_LT(RepoPath::from_str("z"), RepoPath::from_str("\xC3\xA4"));
}

TEST(RepoPath, ReduceToRoots) {
    EXPECT_EQ(texts(RepoPath::reduce_to_roots(paths_of({"a/b", "a", "a-b", "a/c/d"}))),
              (std::vector<std::string>{"a", "a-b"}));
    EXPECT_TRUE(RepoPath::reduce_to_roots(paths_of({"a", ""})).empty());
    EXPECT_TRUE(RepoPath::reduce_to_roots({}).empty());
    EXPECT_EQ(texts(RepoPath::reduce_to_roots(paths_of({"x/y", "x/y", "x/yz", "x/y/z"}))),
              (std::vector<std::string>{"x/y", "x/yz"}));
}

TEST(PathWalker, YieldsLeadingPartsOnce) {
    struct Case {
        std::vector<const char*> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{}, {}},   {{"a/b", "a/c/d"}, {"a", "a/c", "a/c/d", "a/b"}}, {{"x", "x/y"}, {"x", "x/y"}},
        {{""}, {}}, {{"a/b", "a/bc"}, {"a", "a/bc", "a/b"}},
    };
    for (const auto& c : cases) {
        std::vector<RepoPath> in;
        for (auto t : c.in) in.push_back(RepoPath::from_str(t));
        PathWalker w(std::move(in));
        std::vector<std::string> got;
        while (auto p = w.next()) got.push_back(p->to_string());
        EXPECT_EQ(got, c.out);
        EXPECT_FALSE(w.next().has_value());
    }
    PathWalker w(paths_of({"Dir/Sub"}));
    auto first = w.next();
    EXPECT_EQ(first->as_str(), "Dir");
    EXPECT_EQ(first->lower_str(), "dir");
    EXPECT_EQ(w.next()->lower_str(), "dir/sub");
}

TEST(LocatePathInRoots, Table) {
    using util::Contains;
    using util::Inside;
    using util::locate_path_in_roots;
    using util::RootPlacement;
    struct Case {
        const char* path;
        std::vector<std::string_view> roots;
        std::optional<RootPlacement> want;
    };
    const Case cases[] = {
        {"lib/ext/a", {"lib", "lib/ext"}, Inside{0, "ext/a"}},
        {"lib/ext/a", {"lib/ext", "lib"}, Inside{0, "a"}},
        {"lib", {"lib/a", "lib/b", "other"}, Contains{{0, 1}}},
        {"li", {"lib"}, std::nullopt},
        {"lib/", {"lib"}, Inside{0, ""}},
        {"", {"a", "", "c"}, Contains{{0, 1, 2}}},
        {"", {}, std::nullopt},
        {"x", {"", "x"}, Inside{1, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(locate_path_in_roots(c.path, c.roots), c.want) << c.path;
}

TEST(FsPath, NormalizeTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"\\\\?\\C:\\a\\b", "C:/a/b"},
        {"\\\\.\\C:\\a", "C:/a"},
        {"a\\.\\b", "a/b"},
        {"./a", "a"},
        {"././a", "a"},
        {"a/.", "a"},
        {"a/./.", "a"},
        {".", "."},
        {"./", ""},
        {"a/b/../c", "a/c"},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"/../a", "/a"},
        {"C:/a/../..", "C:"},
        {"a//b", "a/b"},
        {"a///b", "a//b"},
        {"a/b/", "a/b/"},
        {"a/b/../c/", "a/c"},
        {"//server/share/x", "/server/share/x"},
        {"/..", "/"},
        {"/work/repo/../x", "/work/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::normalize_fs_path(c.in), c.out) << c.in;
}

TEST(FsPath, ToAbsolute) {
    std::filesystem::path base("/base/dir");
    EXPECT_EQ(*util::to_absolute_path("/x/./y", &base), "/x/y");
    EXPECT_EQ(*util::to_absolute_path("a\\b", &base), "/base/dir/a/b");
    EXPECT_EQ(*util::to_absolute_path("a", nullptr), std::filesystem::current_path() / "a");
    EXPECT_EQ(*util::to_absolute_path_in_call("a", "/call"), "/call/a");
    EXPECT_EQ(*util::to_absolute_path_in_call("a", ""), std::filesystem::current_path() / "a");
}

TEST(FsPath, FromUserPathTable) {
    struct Case {
        const char* root;
        const char* user;
        const char* want;  // null: InvalidPath
    };
    const Case cases[] = {
        {"/work/repo", "/work/repo", ""},
        {"/work/repo", "/work/repo/", ""},
        {"/work/repo/", "/work/repo/x", "x"},
        {"/work/repo", "", ""},
        {"/work/repo", ".", ""},
        {"/work/repo", "/work/repo/Sub/File.txt", "Sub/File.txt"},
        {"/work/repo", "/work/repo/a/b/", "a/b/"},
        {"/work/repo", "/work/repo/a/../b", "b"},
        {"/work/repo", "/work/repo/../other/x", nullptr},  // climbs out
        {"/work/repo", "/work/repository/x", nullptr},     // sibling sharing the name's start
        {"/work/repo", "/work/Repo/x", nullptr},           // another directory on Linux
        {"/work/repo", "/elsewhere/x", nullptr},
        {"/work/\xC4\xB0", "/work/i\xCC\x87/x", nullptr},  // equal only after lower-casing
        {"/work/\xC4\xB0", "/work/\xC4\xB0/\xC3\x84", "\xC3\x84"},
        {"/", "/x/y", "x/y"},
        {"/work/repo", "rel/x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = RepoPath::from_user_path(c.root, c.user, "/cwd");
        if (c.want == nullptr) {
            ASSERT_FALSE(r.has_value()) << c.user;
            EXPECT_TRUE(r.error().is<kind::InvalidPath>()) << c.user;
        } else {
            ASSERT_TRUE(r.has_value()) << c.user << ": " << r.error().to_string();
            EXPECT_EQ(r->as_str(), c.want) << c.user;
        }
    }
    // Relative user paths resolve against the call's working directory.
    auto rel = RepoPath::from_user_path("/work/repo", "sub/f", "/work/repo");
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->as_str(), "sub/f");
    auto nul = RepoPath::from_user_path("/work/repo", std::string_view("/work/repo/a\0b", 14));
    ASSERT_FALSE(nul.has_value());
    EXPECT_TRUE(nul.error().is<kind::InvalidPath>());
    auto outside = RepoPath::from_user_path("/work/repo", "/work/repository/x");
    EXPECT_EQ(outside.error().to_string(), "invalid path: /work/repository/x");
}

TEST(FsPath, ToFsPathRefusesEscapes) {
    std::filesystem::path base("/wc");
    struct Case {
        std::string path;
        const char* want;  // null: refused
    };
    const Case cases[] = {
        {"a/b", "/wc/a/b"},
        {"", "/wc"},
        {"a/./b", "/wc/a/./b"},
        {"..", nullptr},
        {"a/../../x", nullptr},
        {"/etc/passwd", nullptr},
        {std::string("a\0b", 3), nullptr},
        {"a/..", nullptr},
        {"..a/b", "/wc/..a/b"},
    };
    for (const auto& c : cases) {
        auto r = RepoPath::from_str(c.path).to_fs_path(base);
        if (c.want == nullptr) {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_TRUE(r.error().is<kind::InvalidPath>());
        } else {
            ASSERT_TRUE(r.has_value()) << c.path;
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(FsPath, NodeNamesThatLeaveTheirParentAreRefused) {
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("a\0b", 3)})
        EXPECT_FALSE(util::check_node_name(bad).has_value()) << bad;
    for (const char* good : {"a", "..a", "a..", ".hidden", "[x].txt"})
        EXPECT_TRUE(util::check_node_name(good).has_value()) << good;
}

TEST(Orderings, InsertionSortByKeyFromPosition) {
    std::vector<std::pair<uint64_t, uint32_t>> v{{1, 0}, {4, 1}, {7, 2}, {3, 3}, {5, 4}, {3, 5}};
    util::insertion_sort_by_key(v, 3);
    EXPECT_EQ(v, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 0}, {3, 3}, {3, 5}, {4, 1}, {5, 4}, {7, 2}}));
    std::vector<std::pair<uint64_t, uint32_t>> empty;
    util::insertion_sort_by_key(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Orderings, AddressesByHashThenContext) {
    varn_base::Address a, b, c;
    a.hash.bytes[0] = 1;
    b.hash.bytes[0] = 1;
    b.context.bytes[15] = 1;
    c.hash.bytes[31] = 2;  // smaller first byte: orders first
    std::vector<varn_base::Address> v{b, a, c};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<varn_base::Address>{c, a, b}));
    // The same as comparing the 48 bytes, hash first.
    EXPECT_LT(a.to_bytes(), b.to_bytes());
}

TEST(Lower, AsciiFastPathMatchesTheUnicodeMapping) {
    // A non-ASCII prefix sends the text through ICU; the ASCII part must come
    // out as the fast path makes it.
    for (int c = 1; c < 128; ++c) {
        std::string ascii(1, static_cast<char>(c));
        EXPECT_EQ(util::to_lower("\xC3\x84" + ascii), "\xC3\xA4" + util::to_lower(ascii)) << c;
    }
}

// Text that is not UTF-8 (a lone continuation byte at the start or right
// after a '/') must never stop the process: the unchecked constructor keeps
// the bytes, the checked ones refuse them.
TEST(RepoPath, ContinuationBytesAfterSeparatorsNeverAbort) {
    for (std::string_view t : {"\x80", "\x80/a", "a/\x80", "a/\x80\x80/b", "\xBF/\x80x/\xC3", "/\x80", "a//\x80"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(t)));
        RepoPath p = RepoPath::from_str(t);
        EXPECT_EQ(p.as_str(), t);
        std::vector<std::string> parts;
        for (RepoPath q = p; !q.is_root();) parts.emplace_back(q.pop_first());
        EXPECT_FALSE(parts.empty());
        for (RepoPath q = p; !q.is_root();) q.pop();
        (void)p.file_name();
        (void)p.file_name_lower();
        (void)p.parent_str();
        RepoPath joined = RepoPath::join(p, "\x80name");
        EXPECT_EQ(joined.file_name(), "\x80name");
        (void)RepoPath::join_normalized(t, "\x80");
        (void)p.with_suffix("\x80");

        auto n = RepoPath::normalize_separators(t);
        ASSERT_FALSE(n.has_value());
        EXPECT_TRUE(n.error().is<kind::InvalidPath>());
        auto u = RepoPath::from_user_path("/work/repo", std::string("/work/repo/") + std::string(t));
        ASSERT_FALSE(u.has_value());
        EXPECT_TRUE(u.error().is<kind::InvalidPath>());
    }
    // Valid multi-byte text is still accepted.
    EXPECT_EQ(RepoPath::normalize_separators("d/\xC3\x84rger")->as_str(), "d/\xC3\x84rger");
}
