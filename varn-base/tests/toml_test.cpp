#include <gtest/gtest.h>

#include <cmath>

#include "varn_base/toml/read.hpp"
#include "varn_base/toml/value.hpp"
#include "varn_base/toml/write.hpp"

namespace varn_base::toml {
namespace {

// ---------------------------------------------------------------- records used by the tests

struct Limits {
    std::optional<uint64_t> size;
    std::optional<uint64_t> count;
    std::optional<bool> check;
    static const RecordInfo& toml_record();
};
const RecordInfo& Limits::toml_record() {
    static const FieldInfo fields[] = {field<&Limits::size>("size"), field<&Limits::count>("count"),
                                       field<&Limits::check>("check")};
    static const RecordInfo info{"Limits", fields};
    return info;
}

struct Entry {
    std::string path;
    static const RecordInfo& toml_record();
};
const RecordInfo& Entry::toml_record() {
    static const FieldInfo fields[] = {field<&Entry::path>("path")};
    static const RecordInfo info{"Entry", fields};
    return info;
}

struct Slot {
    std::string name;
    std::optional<std::string> note;
    std::array<uint8_t, 4> id{};
    static const RecordInfo& toml_record();
};
const RecordInfo& Slot::toml_record() {
    static const FieldInfo fields[] = {field<&Slot::name>("name"), field<&Slot::note>("note"), field<&Slot::id>("id")};
    static const RecordInfo info{"Slot", fields};
    return info;
}

struct Config {
    std::optional<std::string> url;
    std::optional<bool> shared;
    std::optional<Limits> limits;
    std::map<std::string, Entry, std::less<>> entries;
    std::optional<std::vector<Slot>> items;
    static const RecordInfo& toml_record();
};
const RecordInfo& Config::toml_record() {
    static const FieldInfo fields[] = {
        field<&Config::url>("url"),
        field<&Config::shared>("shared", "global"),
        field<&Config::limits>("limits", "old_limits"),
        field<&Config::entries>("entries", "old_entries", true),
        field<&Config::items>("items"),
    };
    static const RecordInfo info{"Config", fields};
    return info;
}

// ---------------------------------------------------------------- parsing

const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
    const Value* cur = &v;
    for (auto k : path) {
        auto it = cur->table()->find(k);
        EXPECT_NE(it, cur->table()->end()) << k;
        cur = &it->second;
    }
    return *cur;
}

TEST(TomlParse, ValuesOfEveryKind) {
    auto doc = parse(
        "s = \"a\\tb\\u00e9\\U0001F600\"\n"
        "lit = 'C:\\dir'\n"
        "ml = \"\"\"\nline1\\\n   line2\"\"\"\n"
        "mll = '''\n'x'\n'''\n"
        "five = \"\"\"a\"\"\"\"\"\n"
        "hex = 0xDEAD_beef\n"
        "oct = 0o17\n"
        "bin = 0b101\n"
        "neg = -12_3\n"
        "big = 340282366920938463463374607431768211456\n"
        "f = 6.25e-1\n"
        "inf = -inf\n"
        "huge = 1e400\n"
        "tiny = 1e-400\n"
        "t = true\n"
        "d1 = 1979-05-27 07:32:00.500Z\n"
        "d2 = 1979-05-27t07:32:00+05:30\n"
        "d3 = 1979-05-27\n"
        "d4 = 07:32:00.000\n"
        "arr = [ 1, 'two', [3], { four = 4 }, ] # comment\n"
        "a.b.c = 1\n"
        "a.b.d = 2\n"
        "\"quoted key\" = 1\n"
        "[t2]\n"
        "x = 1\n"
        "[[aot]]\n"
        "y = 1\n"
        "[[aot]]\n"
        "[aot.sub]\n"
        "z = 2\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const Value& r = doc->root;
    EXPECT_EQ(*at(r, {"s"}).string(), "a\tb\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*at(r, {"lit"}).string(), "C:\\dir");
    EXPECT_EQ(*at(r, {"ml"}).string(), "line1line2");
    EXPECT_EQ(*at(r, {"mll"}).string(), "'x'\n");
    EXPECT_EQ(*at(r, {"five"}).string(), "a\"\"");
    EXPECT_EQ(std::get<Integer>(at(r, {"hex"}).data).magnitude, 0xdeadbeefu);
    EXPECT_EQ(std::get<Integer>(at(r, {"oct"}).data).magnitude, 15u);
    EXPECT_EQ(std::get<Integer>(at(r, {"bin"}).data).magnitude, 5u);
    EXPECT_EQ(std::get<Integer>(at(r, {"neg"}).data).as_i64(), -123);
    EXPECT_TRUE(std::get<Integer>(at(r, {"big"}).data).overflow);
    EXPECT_EQ(std::get<Float>(at(r, {"f"}).data).value, 0.625);
    EXPECT_EQ(std::get<Float>(at(r, {"inf"}).data).value, -HUGE_VAL);
    EXPECT_FALSE(std::get<Float>(at(r, {"inf"}).data).overflow);
    EXPECT_TRUE(std::get<Float>(at(r, {"huge"}).data).overflow);
    EXPECT_EQ(std::get<Float>(at(r, {"tiny"}).data).value, 0.0);
    EXPECT_FALSE(std::get<Float>(at(r, {"tiny"}).data).overflow);
    EXPECT_EQ(std::get<Datetime>(at(r, {"d1"}).data).text, "1979-05-27T07:32:00.5Z");
    EXPECT_EQ(std::get<Datetime>(at(r, {"d2"}).data).text, "1979-05-27T07:32:00+05:30");
    EXPECT_EQ(std::get<Datetime>(at(r, {"d3"}).data).text, "1979-05-27");
    EXPECT_EQ(std::get<Datetime>(at(r, {"d4"}).data).text, "07:32:00");
    EXPECT_EQ(at(r, {"arr"}).array()->size(), 4u);
    EXPECT_EQ(std::get<Integer>(at(r, {"a", "b", "d"}).data).magnitude, 2u);
    EXPECT_EQ(std::get<Integer>(at(r, {"quoted key"}).data).magnitude, 1u);
    EXPECT_EQ(at(r, {"aot"}).array()->size(), 2u);
    EXPECT_EQ(std::get<Integer>(at(at(r, {"aot"}).array()->at(1), {"sub", "z"}).data).magnitude, 2u);
    // Spans point at the value's text.
    const Span s = at(r, {"hex"}).span;
    EXPECT_EQ(doc->text->substr(s.start, s.end - s.start), "0xDEAD_beef");
}

TEST(TomlParse, CrlfLineEndsAndTheirStrings) {
    auto doc = parse("a = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(*at(doc->root, {"b"}).string(), "x\ny");
}

TEST(TomlParse, RefusesInvalidDocuments) {
    const char* cases[] = {
        "a = 1\na = 2",                       // repeated key
        "[t]\n[t]",                           // table twice
        "a = 1\n[a]",                         // a value reopened as a table
        "a.b = 1\n[a]",                       // dotted table reopened by a header
        "[a.b]\n[a]\nb.c = 1",                // header table extended by a dotted key
        "a = {b = 1}\na.c = 2",               // inline table extended
        "a = {b = 1}\n[a.c]",                 // inline table extended by a header
        "a = [1]\n[[a]]",                     // static array appended to
        "[[a]]\n[a]",                         // array of tables redeclared as table
        "a = {b = 1, b = 2}",                 // repeated key inline
        "a = {b = 1,}",                       // trailing comma inline
        "a = {b = 1\n}",                      // newline in an inline table
        "a = 01",                             // leading zero
        "a = 1__0",                           // double underscore
        "a = _1",                             // leading underscore
        "a = 0x",                             // no digits
        "a = +0x10",                          // signed hex
        "a = 1.",                             // fraction without digits
        "a = .5",                             // no integer part
        "a = 1e",                             // exponent without digits
        "a = 1979-02-30",                     // no such day
        "a = 1979-13-01",                     // no such month
        "a = 24:00:00",                       // no such hour
        "a = 1979-05-27T07:32",               // no seconds
        "a = \"\\x41\"",                      // unknown escape
        "a = \"\\uD800\"",                    // surrogate
        "a = \"unterminated",                 // no closing quote
        "a = \"tab\x01\"",                    // control character
        "a = 1 # bad \x7f",                   // control character in a comment
        "a = 1 b = 2",                        // two pairs on a line
        "a = [1 2]",                          // missing comma
        "a = [,]",                            // lone comma
        "a =",                                // no value
        "= 1",                                // no key
        "a = tru",                            // not a boolean
        "a = 1\rb = 2",                       // lone carriage return
        "[a]]",                               // bad header
        "[[a]",                               // bad header
        "a = '''x''''''",                     // too many quotes after the closing
        "a = \"\xff\"",                       // not UTF-8
    };
    for (const char* text : cases) {
        auto doc = parse(text);
        EXPECT_FALSE(doc) << text;
    }
}

TEST(TomlParse, AcceptsTheLegalReopenings) {
    const char* cases[] = {
        "[a.b]\n[a]",                // implicit super-table declared later
        "[a]\n[a.b]",                // sub-table after its parent
        "a.b = 1\n[a.c]",            // a dotted table gets a new sub-table
        "[a]\nb.c = 1\nb.d = 2",     // dotted keys in one section
        "[[a]]\n[a.b]\n[[a]]\n[a.b]",  // each element has its own sub-table
        "a = {b.c = 1, b.d = 2}",    // dotted keys inside an inline table
        "a = [\n 1, # one\n 2,\n]",  // newlines and comments in arrays
        "a = \"\"\"\"\"\"\"",        // two quotes before the closing
    };
    for (const char* text : cases) {
        auto doc = parse(text);
        EXPECT_TRUE(doc) << text << ": " << doc.error().to_string();
    }
}

TEST(TomlParse, DeepNestingIsRefusedNotACrash) {
    std::string text = "a = " + std::string(5000, '[') + std::string(5000, ']');
    EXPECT_FALSE(parse(text));
}

namespace {
std::string dotted(size_t parts) {
    std::string out = "a";
    for (size_t i = 1; i < parts; ++i) out += ".a";
    return out;
}
}  // namespace

// Dotted keys and headers nest tables as arrays and inline tables do: the
// parts of all of them count toward one limit, so no accepted document is
// too deep to tear down and a hostile one is refused, not a crash.
TEST(TomlParse, DottedKeysAndHeadersCountTowardTheNestingLimit) {
    const std::vector<std::string> refused = {
        dotted(300000) + " = 1\n",
        "[" + dotted(300000) + "]\n",
        "[[" + dotted(300000) + "]]\n",
        "x = { " + dotted(300000) + " = 1 }\n",
        "[" + dotted(100) + "]\n" + dotted(100) + " = 1\n",
        "[" + dotted(100) + "]\nb = " + std::string(100, '[') + std::string(100, ']') + "\n",
        "[[t]]\n[[" + dotted(70) + "]]\n[" + dotted(70) + "." + dotted(70) + "]\n",
        "x = " + std::string(60, '[') + "{" + dotted(100) + " = 1}" + std::string(60, ']') + "\n",
    };
    for (const auto& text : refused) {
        auto doc = parse(text);
        ASSERT_FALSE(doc) << text.substr(0, 80);
        EXPECT_NE(doc.error().to_string().find("nesting too deep"), std::string::npos) << doc.error().to_string();
    }
    const std::vector<std::string> accepted = {
        dotted(100) + " = 1\n",
        "[" + dotted(60) + "]\n" + dotted(60) + " = [[1]]\n",
        "[[" + dotted(100) + "]]\nb = 1\n",
        "x = { " + dotted(100) + " = 1 }\n",
    };
    for (const auto& text : accepted) {
        auto doc = parse(text);
        EXPECT_TRUE(doc) << text.substr(0, 80) << ": " << doc.error().to_string();
    }
    // A large real-looking file of deep sections is fine as long as each stays in bounds.
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "[s" + std::to_string(i) + "." + dotted(50) + "]\nv = " + std::to_string(i) + "\n";
    EXPECT_TRUE(parse(many));
}

TEST(TomlError, RendersLineColumnAndCarets) {
    auto r = from_text<Config>("url = \"x\"\n[limits]\nsize = -1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "TOML parse error at line 3, column 8\n"
              "  |\n"
              "3 | size = -1\n"
              "  |        ^^\n"
              "invalid value: integer `-1`, expected usize\n");
    EXPECT_EQ(r.error().key_path(), "limits.size");
    // Columns count characters, not bytes.
    auto wide = from_text<Config>("url = \"\xc3\xa9\xc3\xa9\"\nshared = \"\xc3\xa9\"\n");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().position(), (std::pair<size_t, size_t>{2, 10}));
    // Without a span: the message and the key path.
    Error bare("missing field `x`");
    bare.keys = {"a", "b"};
    EXPECT_EQ(bare.to_string(), "missing field `x`\nin `a.b`\n");
}

// ---------------------------------------------------------------- reading records

struct ReadCase {
    const char* text;
    const char* message;  // empty: success
    const char* keys;
};

TEST(TomlRead, RecordRefusalsAndTheirKeyPaths) {
    const ReadCase cases[] = {
        {"", "", ""},
        {"unknown = { deep = [[1979-05-27T00:00:00Z]] }", "", ""},
        {"Url = 5", "", ""},  // keys match with case
        {"url = 5", "invalid type: integer `5`, expected a string", "url"},
        {"url = 1979-05-27", "invalid type: map, expected a string", "url"},
        {"url = [1]", "invalid type: sequence, expected a string", "url"},
        {"url = { a = 1 }", "invalid type: map, expected a string", "url"},
        {"url = 1.5", "invalid type: floating point `1.5`, expected a string", "url"},
        {"url = 2.0", "invalid type: floating point `2.0`, expected a string", "url"},
        {"shared = \"true\"", "invalid type: string \"true\", expected a boolean", "shared"},
        {"shared = 1", "invalid type: integer `1`, expected a boolean", "shared"},
        {"global = true\nshared = false", "duplicate field `shared`", ""},
        {"limits.size = -1", "invalid value: integer `-1`, expected usize", "limits.size"},
        {"limits.size = 18446744073709551615", "", ""},
        {"limits.size = 18446744073709551616",
         "invalid type: integer `18446744073709551616` as i128, expected usize", "limits.size"},
        {"limits.size = 170141183460469231731687303715884105728",
         "invalid type: integer `170141183460469231731687303715884105728` as u128, expected usize", "limits.size"},
        {"limits.size = -170141183460469231731687303715884105729", "integer number overflowed", "limits.size"},
        {"limits.size = 340282366920938463463374607431768211456", "integer number overflowed", "limits.size"},
        {"unknown = 170141183460469231731687303715884105727", "", ""},
        {"unknown = 340282366920938463463374607431768211456", "integer number overflowed", "unknown"},
        {"unknown = { a = [ { b = 1e999 } ] }", "floating-point number overflowed", "unknown.a.b"},
        {"shared = 340282366920938463463374607431768211456", "integer number overflowed", "shared"},
        {"limits.size = 1.0", "invalid type: floating point `1.0`, expected usize", "limits.size"},
        {"limits.size = 0xff", "", ""},
        {"limits = \"x\"", "invalid type: string \"x\", expected struct Limits", "limits"},
        {"limits = 1979-05-27", "", ""},
        {"limits = []", "invalid length 0, expected struct Limits with 3 elements", "limits"},
        {"limits = [1, 2]", "invalid length 2, expected struct Limits with 3 elements", "limits"},
        {"limits = [1, 2, true, \"ignored\"]", "", ""},
        {"limits = [1, -2, true]", "invalid value: integer `-2`, expected usize", "limits"},
        {"old_limits = {}\nlimits = {}", "duplicate field `limits`", ""},
        {"entries.k = {}", "missing field `path`", "entries.k"},
        {"old_entries.k = {}", "missing field `path`", "old_entries.k"},
        {"entries.k = \"p\"", "invalid type: string \"p\", expected struct Entry", "entries.k"},
        {"entries.k = []", "invalid length 0, expected struct Entry with 1 element", "entries.k"},
        {"entries.k = [\"p\", 5]", "", ""},
        {"entries = 1979-05-27",
         "invalid type: string \"1979-05-27\", expected struct Entry", "entries.$__toml_private_datetime"},
        {"entries = 5", "invalid type: integer `5`, expected a map", "entries"},
        {"items = {}", "invalid type: map, expected a sequence", "items"},
        {"items = [1979-05-27]", "missing field `name`", "items"},
        {"[[items]]\nid = \"0011223\"\nname = \"n\"", "Odd number of digits", "items.id"},
        {"[[items]]\nid = \"001122\"\nname = \"n\"", "Invalid string length", "items.id"},
        {"[[items]]\nid = \"0011g233\"\nname = \"n\"", "Invalid character 'g' at position 4", "items.id"},
        {"[[items]]\nid = [0, 1, 2, 3]\nname = \"n\"",
         "invalid type: sequence, expected a hex string or byte buffer", "items.id"},
        {"[[items]]\nname = \"n\"", "missing field `id`", "items"},
        {"[[items]]\nnote = \"x\"", "missing field `name`", "items"},
        {"items = [[\"n\", \"note\", \"00112233\"]]", "", ""},
        {"items = [[\"n\", \"note\"]]", "invalid length 2, expected struct Slot with 3 elements", "items"},
        {"url = \"\"", "", ""},
    };
    for (const ReadCase& c : cases) {
        auto r = from_text<Config>(c.text);
        if (*c.message == 0) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().key_path(), c.keys) << c.text;
        EXPECT_TRUE(r.error().span) << c.text;
    }
}

TEST(TomlRead, FieldsTakeTheirValues) {
    auto r = from_text<Config>(
        "global = true\n"
        "url = \"\"\n"
        "limits = [1, 18446744073709551615, false]\n"
        "[old_entries.\"b/x\"]\npath = \"p1\"\n"
        "[old_entries.a]\npath = \"p2\"\nextra = 1\n"
        "[[items]]\nname = \"n\"\nid = \"A0b1C2d3\"\n");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->url, "");
    EXPECT_EQ(r->shared, true);
    ASSERT_TRUE(r->limits);
    EXPECT_EQ(r->limits->size, 1u);
    EXPECT_EQ(r->limits->count, UINT64_MAX);
    EXPECT_EQ(r->limits->check, false);
    ASSERT_EQ(r->entries.size(), 2u);
    EXPECT_EQ(r->entries.begin()->first, "a");
    EXPECT_EQ(r->entries.at("b/x").path, "p1");
    ASSERT_TRUE(r->items);
    EXPECT_EQ((*r->items)[0].id, (std::array<uint8_t, 4>{0xa0, 0xb1, 0xc2, 0xd3}));
    EXPECT_FALSE((*r->items)[0].note);
}

TEST(TomlRead, KeysAreVisitedInByteOrder) {
    // Both values are wrong; "entries" sorts first, whatever the file order.
    auto r = from_text<Config>("url = 1\nentries = 2\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key_path(), "entries");
}

// ---------------------------------------------------------------- writing

TEST(TomlWrite, WrittenForms) {
    Config empty;
    EXPECT_EQ(to_text(empty), "[entries]\n");

    Config c;
    c.url = "u\"\\\n\x01";
    c.shared = false;
    c.limits = Limits{};
    c.entries.emplace("b.example/x", Entry{"p1"});
    c.entries.emplace("a", Entry{"p2"});
    c.items = std::vector<Slot>{};
    EXPECT_EQ(to_text(c),
              "url = \"u\\\"\\\\\\n\\u0001\"\n"
              "shared = false\n"
              "items = []\n"
              "\n"
              "[limits]\n"
              "\n"
              "[entries.a]\n"
              "path = \"p2\"\n"
              "\n"
              "[entries.\"b.example/x\"]\n"
              "path = \"p1\"\n");

    Config layered;
    layered.entries.emplace("k", Entry{"p"});
    layered.items = std::vector<Slot>{Slot{"one", "n", {0, 1, 0xab, 0xff}}, Slot{"two", std::nullopt, {}}};
    EXPECT_EQ(to_text(layered),
              "[entries.k]\n"
              "path = \"p\"\n"
              "\n"
              "[[items]]\n"
              "name = \"one\"\n"
              "note = \"n\"\n"
              "id = \"0001abff\"\n"
              "\n"
              "[[items]]\n"
              "name = \"two\"\n"
              "id = \"00000000\"\n");
}

TEST(TomlWrite, WrittenTextReadsBack) {
    Config c;
    c.url = "varns://host:1/a b/\xc3\xa9\t";
    c.shared = true;
    c.limits = Limits{UINT64_MAX, 0, true};
    c.entries.emplace("", Entry{"\x7f"});
    c.entries.emplace("x y", Entry{""});
    c.items = std::vector<Slot>{Slot{"'", "\"\"\"", {1, 2, 3, 4}}};
    const std::string text = to_text(c);
    auto back = from_text<Config>(text);
    ASSERT_TRUE(back) << text << back.error().to_string();
    EXPECT_EQ(to_text(*back), text);
    EXPECT_EQ(back->url, c.url);
    EXPECT_EQ(back->limits->size, UINT64_MAX);
    EXPECT_EQ(back->entries.at("").path, "\x7f");
    EXPECT_EQ((*back->items)[0].note, "\"\"\"");
}

TEST(TomlWrite, ArraysOfScalarsAndNestedTableArrays) {
    ItemTable root;
    ItemTable inner;
    inner.emplace_back("domains", toml::Item{ItemArray{toml::Item{std::string("a")}, toml::Item{std::string("b")}}});
    ItemTable deeper;
    deeper.emplace_back("v", toml::Item{uint64_t{1}});
    inner.emplace_back("token", toml::Item{ItemArray{toml::Item{deeper}}});
    root.emplace_back("remote", toml::Item{ItemArray{toml::Item{inner}}});
    const std::string text = to_text(root);
    EXPECT_EQ(text, "[[remote]]\ndomains = [\"a\", \"b\"]\n\n[[remote.token]]\nv = 1\n");
    EXPECT_TRUE(parse(text));
}

}  // namespace
}  // namespace varn_base::toml
