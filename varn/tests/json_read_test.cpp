#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "varn/events.hpp"
#include "varn/json.hpp"
#include "varn/json_read.hpp"

using namespace varn;

namespace {

const std::string kBranch = "00112233445566778899aabbccddeeff";
const std::string kRevision = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kEntry = "VarnBranchLatestListEntryEventData";

// Reads `json` both ways: straight from the text, and from a buffered value.
template <class T>
std::pair<std::expected<T, JsonReadError>, std::expected<T, JsonReadError>> both(std::string_view json) {
    auto from_text = record_from_json<T>(json);
    JsonReader in(json);
    auto value = in.read_value();
    EXPECT_TRUE(value) << json;
    if (!value) return {from_text, std::unexpected(value.error())};
    return {from_text, read_buffered_record<T>(std::move(*value))};
}

std::string data_json(const VarnEvent& e) {
    std::string out;
    EXPECT_TRUE(append_data_json(out, e));
    return out;
}

}  // namespace

TEST(RecordReader, EverySampleEventRecordReadsBackToTheSameJson) {
    // The generic reader against the writer over every payload record of the
    // schema. Values the JSON form cannot carry back are the only misses.
    size_t read_back = 0;
    size_t binary = 0;
    size_t unnamed_code = 0;
    for (const VarnEvent& e : samples::events()) {
        SCOPED_TRACE(e.tag());
        const std::string json = data_json(e);
        const auto& kind = kind_info(e.kind());
        for (bool buffered : {false, true}) {
            void* fresh = kind.create();
            std::expected<void, JsonReadError> r;
            JsonReader in(json);
            if (buffered) {
                auto v = in.read_value();
                ASSERT_TRUE(v);
                r = read_buffered_record(std::move(*v), *kind.record, fresh);
            } else {
                r = read_record(in, *kind.record, fresh);
                if (r) EXPECT_TRUE(in.finish());
            }
            if (r) {
                std::string again;
                ASSERT_TRUE(append_record_json(again, *kind.record, fresh, KeyOrder::Sorted));
                EXPECT_EQ(again, json);
                ++read_back;
            } else if (r.error().message.starts_with("not implemented: VarnBinary deserialization")) {
                ++binary;
            } else if (r.error().message.starts_with("invalid type: integer") &&
                       r.error().message.ends_with("expected string or map")) {
                ++unnamed_code;  // a code without a name is written as its number
            } else {
                ADD_FAILURE() << json << " -> " << r.error().to_string();
            }
            kind.destroy(fresh);
        }
    }
    EXPECT_GT(read_back, 2 * 400u);
    (void)binary;
}

TEST(RecordReader, BranchLatestListEntryForms) {
    VarnBranchLatestListEntryEventData want;
    ASSERT_TRUE(varn_base::decode_hex_exact(kBranch, want.branch));
    ASSERT_TRUE(varn_base::decode_hex_exact(kRevision, want.revision.bytes));
    std::string upper = kRevision;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> forms = {
        fmt::format(R"({{"branch":"{}","revision":"{}"}})", kBranch, kRevision),
        fmt::format(R"( {{ "revision" : "{}" , "branch" : "{}" }} )", upper, kBranch),
        fmt::format(R"(["{}","{}"])", kBranch, kRevision),
        // Unknown keys are skipped with their values, and so are near misses.
        fmt::format(R"({{"x":[1,{{"y":null}}],"Branch":5,"branch":"{}","revision":"{}","z":"\u0041"}})", kBranch,
                    kRevision),
        fmt::format(R"({{"\u0062ranch":"{}","revision":"{}"}})", kBranch, kRevision),
    };
    for (const auto& json : forms) {
        SCOPED_TRACE(json);
        auto [text, buffered] = both<VarnBranchLatestListEntryEventData>(json);
        ASSERT_TRUE(text) << text.error().to_string();
        ASSERT_TRUE(buffered) << buffered.error().to_string();
        EXPECT_EQ(*text, want);
        EXPECT_EQ(*buffered, want);
    }
    // The writer's own output reads back.
    auto written = data_json(VarnEvent(want));
    EXPECT_EQ(record_from_json<VarnBranchLatestListEntryEventData>(written).value(), want);
}

TEST(RecordReader, BranchLatestListEntryFailures) {
    const std::string b = "\"" + kBranch + "\"";
    const std::string r = "\"" + kRevision + "\"";
    struct Case {
        std::string json;
        std::string text;      // the failure read from text, without its position
        std::string buffered;  // the same from a buffered value; empty: as from text
    };
    const std::vector<Case> cases = {
        {R"("x")", fmt::format(R"(invalid type: string "x", expected struct {})", kEntry), ""},
        {"5", fmt::format("invalid type: integer `5`, expected struct {}", kEntry), ""},
        {"null", fmt::format("invalid type: null, expected struct {}", kEntry), ""},
        {"{}", "missing field `branch`", ""},
        {"{\"branch\":" + b + "}", "missing field `revision`", ""},
        {"{\"revision\":" + r + "}", "missing field `branch`", ""},
        {"{\"branch\":" + b + ",\"branch\":5}", "duplicate field `branch`", ""},
        // The repeat fails before the value is read, and before the missing
        // field is looked for.
        {"{\"revision\":1,\"revision\":" + r + "}", "invalid type: integer `1`, expected a hex string or byte buffer", ""},
        {"[]", fmt::format("invalid length 0, expected struct {} with 2 elements", kEntry), ""},
        {"[" + b + "]", fmt::format("invalid length 1, expected struct {} with 2 elements", kEntry), ""},
        {"[" + b + "," + r + ",0]", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {"[" + b + "," + r + ",\"x\",0]", "trailing characters", "invalid length 4, expected 2 elements in sequence"},
        {"{\"branch\":\"abc\",\"revision\":" + r + "}", "Odd number of digits", ""},
        {"{\"branch\":\"" + kBranch.substr(2) + "\",\"revision\":" + r + "}", "Invalid string length", ""},
        {"{\"branch\":\"" + kBranch.substr(0, 31) + "g\",\"revision\":" + r + "}", "Invalid character 'g' at position 31", ""},
        {"{\"branch\":" + b + ",\"revision\":[1]}", "invalid type: sequence, expected a hex string or byte buffer", ""},
        {"{\"branch\":" + b + ",\"revision\":\"" + kRevision + "00\"}", "Invalid string length", ""},
        // A field failure is reported, not the array's end.
        {"[" + b + ",7,0]", "invalid type: integer `7`, expected a hex string or byte buffer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto [text, buffered] = both<VarnBranchLatestListEntryEventData>(c.json);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.text);
        EXPECT_EQ(text.error().line, 1u);
        ASSERT_FALSE(buffered);
        EXPECT_EQ(buffered.error().message, c.buffered.empty() ? c.text : c.buffered);
        EXPECT_EQ(buffered.error().to_string(), buffered.error().message);  // no position
    }
}

TEST(RecordReader, TextFailuresCarryTheirPositionAndMalformedTextFails) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::string b = "\"" + kBranch + "\"";
    const std::vector<Case> cases = {
        {"{\"branch\":5}", "invalid type: integer `5`, expected a hex string or byte buffer at line 1 column 12"},
        {"{\n  \"x\": 1\n}", "missing field `branch` at line 3 column 1"},
        {"{\"x\":[1,,2]}", "expected value at line 1 column 9"},
        {"{\"x\":[1,2,]}", "trailing comma at line 1 column 11"},
        {"{\"x\" 1}", "expected `:` at line 1 column 6"},
        {"{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{5:1}", "key must be a string at line 1 column 2"},
        {"[" + b, "EOF while parsing a list at line 1 column 35"},
        {"{\"x\":\"abc", "EOF while parsing a string at line 1 column 9"},
        {"{\"x\":tru}", "expected ident at line 1 column 9"},
        {"{\"x\":01}", "invalid number at line 1 column 7"},
        {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
        {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
        {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = record_from_json<VarnBranchLatestListEntryEventData>(c.json);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
}

TEST(MetadataReader, ValuesOfEveryReadableKind) {
    varn_base::Address a;
    for (size_t i = 0; i < 32; ++i) a.hash.bytes[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 16; ++i) a.context.bytes[i] = static_cast<uint8_t>(0xf0 + i);
    varn_base::AddressContext ctx;
    ASSERT_TRUE(varn_base::decode_hex_exact(kBranch, ctx.bytes));
    varn_base::Hash h;
    ASSERT_TRUE(varn_base::decode_hex_exact(kRevision, h.bytes));
    std::string upper_ctx = kBranch;
    for (char& c : upper_ctx) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string json;
        VarnMetadata want;
    };
    const std::vector<Case> cases = {
        {R"({"data":"ab","tagName":"string"})", VarnMetadata::string("ab")},
        {R"({"tagName":"string","data":"a\u0000b"})", VarnMetadata::string(std::string("a\0b", 3))},
        {R"({"tagName":"numeric","data":18446744073709551615})", VarnMetadata::numeric(18446744073709551615ull)},
        {R"({"tagName":"boolean","data":true,"extra":5})", VarnMetadata::boolean(1)},
        {R"({"extra":{"a":[]},"data":false,"tagName":"boolean"})", VarnMetadata::boolean(0)},
        {"{\"tagName\":\"context\",\"data\":\"" + upper_ctx + "\"}", VarnMetadata::context(ctx)},
        {"{\"tagName\":\"hash\",\"data\":\"" + kRevision + "\"}", VarnMetadata::hash(h)},
        {"{\"tagName\":\"address\",\"data\":\"" + a.to_text() + "\"}", VarnMetadata::address(a)},
        {"{\"tagName\":\"address\",\"data\":\"" + kRevision + "\"}", VarnMetadata::address(varn_base::Address{h, {}})},
        {R"(["numeric",5])", VarnMetadata::numeric(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto text = metadata_from_json(c.json);
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(*text, c.want);
        JsonReader in(c.json);
        auto buffered = read_buffered_metadata(*in.read_value());
        ASSERT_TRUE(buffered) << buffered.error().to_string();
        EXPECT_EQ(*buffered, c.want);
    }
    // Round trip through the writer, in both of its key orders.
    for (const auto& c : cases) {
        VarnMetadataEventData e{"k", c.want};
        for (auto order : {KeyOrder::Sorted, KeyOrder::Declared}) {
            auto json = record_json(e, order);
            ASSERT_TRUE(json);
            auto back = record_from_json<VarnMetadataEventData>(*json);
            ASSERT_TRUE(back) << *json << " " << back.error().to_string();
            EXPECT_EQ(*back, e);
        }
    }
}

TEST(MetadataReader, Failures) {
    const std::string kinds = "`address`, `boolean`, `binary`, `context`, `hash`, `numeric`, `string`";
    const std::string not_implemented =
        "not implemented: VarnBinary deserialization. Requires redesign of VarnBinary ownership";
    struct Case {
        std::string json;
        std::string error;
        std::string buffered;  // empty: as from text
    };
    const std::vector<Case> cases = {
        {R"({"tagName":"numeric","data":-1})", "invalid value: integer `-1`, expected u64", ""},
        {R"({"tagName":"numeric","data":1.5})", "invalid type: floating point `1.5`, expected u64", ""},
        {R"({"tagName":"numeric","data":"1"})", R"(invalid type: string "1", expected u64)", ""},
        {R"({"tagName":"hash"})", "missing field `data`", ""},
        {R"({"data":1})", "missing field `tagName`", ""},
        {R"({})", "missing field `tagName`", ""},
        {R"({"tagName":"Hash","data":"00"})", "unknown variant `Hash`, expected one of " + kinds, ""},
        {R"({"tagName":5,"data":"00"})", "invalid type: integer `5`, expected variant identifier", ""},
        {R"({"tagName":"binary","data":[1,2]})", not_implemented, ""},
        {R"({"tagName":"binary"})", not_implemented, ""},
        {R"({"data":[1,2],"tagName":"binary"})", not_implemented, ""},
        {R"({"tagName":"boolean","data":1})", "invalid type: integer `1`, expected a boolean", ""},
        {R"({"tagName":"string","data":null})", "invalid type: null, expected a string", ""},
        {R"({"tagName":"numeric","tagName":"numeric","data":1})", "duplicate field `tagName`", ""},
        {R"({"tagName":"numeric","data":1,"tagName":"numeric"})", "duplicate field `tagName`", ""},
        {R"({"data":1,"data":2,"tagName":"numeric"})", "duplicate field `data`", ""},
        {"{\"tagName\":\"context\",\"data\":\"" + kBranch.substr(1) + "\"}", "Odd number of digits", ""},
        {"{\"tagName\":\"context\",\"data\":\"" + kBranch + "0\"}", "Odd number of digits", ""},
        {"{\"data\":\"" + kBranch + "00\",\"tagName\":\"context\"}", "Invalid string length", ""},
        {"{\"tagName\":\"address\",\"data\":\"" + kRevision + "-" + kBranch.substr(1) + "\"}",
         "invalid value: string \"" + kRevision + "-" + kBranch.substr(1) +
             "\", expected address format <64 hex>-<32 hex>, Invalid string length",
         ""},
        {"{\"tagName\":\"address\",\"data\":\"" + kRevision + "-" + kBranch + "-\"}",
         "invalid value: string \"" + kRevision + "-" + kBranch +
             "-\", expected address format <64 hex>-<32 hex>, Invalid string length",
         ""},
        {"{\"tagName\":\"address\",\"data\":\"" + kRevision + "-x" + kBranch.substr(1) + "\"}",
         "invalid value: string \"" + kRevision + "-x" + kBranch.substr(1) +
             "\", expected address format <64 hex>-<32 hex>, Invalid character 'x' at position 0",
         ""},
        {R"({"tagName":"address","data":7})", "invalid type: integer `7`, expected address format <64 hex>-<32 hex>", ""},
        {"[]", "invalid length 0, expected adjacently tagged enum VarnMetadata", ""},
        {R"(["numeric"])", "invalid length 1, expected adjacently tagged enum VarnMetadata", ""},
        {R"(["numeric",1,2])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {R"("numeric")", R"(invalid type: string "numeric", expected adjacently tagged enum VarnMetadata)", ""},
        {"true", "invalid type: boolean `true`, expected adjacently tagged enum VarnMetadata", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto text = metadata_from_json(c.json);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.error);
        JsonReader in(c.json);
        auto buffered = read_buffered_metadata(*in.read_value());
        ASSERT_FALSE(buffered);
        EXPECT_EQ(buffered.error().message, c.buffered.empty() ? c.error : c.buffered);
    }
}

TEST(UnitEnumReader, NamesAndTheirForms) {
    const EnumInfo& actions = describe_enum(VarnFileAction{});
    const EnumInfo& location = describe_enum(VarnBranchLocation{});
    struct Case {
        const EnumInfo* info;
        std::string json;
        std::expected<uint32_t, std::string> text;
        std::expected<uint32_t, std::string> buffered;
    };
    auto err = [](std::string s) { return std::unexpected(std::move(s)); };
    const std::string five = "unknown variant `Copy`, expected one of `keep`, `add`, `delete`, `move`, `copy`";
    const std::vector<Case> cases = {
        {&actions, R"("copy")", 4u, 4u},
        {&actions, R"({"move":null})", 3u, 3u},
        {&actions, R"({"move":{}})", err("invalid type: map, expected unit"), 3u},
        {&actions, R"({"move":0})", err("invalid type: integer `0`, expected unit"),
         err("invalid type: integer `0`, expected unit")},
        {&actions, R"("Copy")", err(five), err(five)},
        {&actions, R"({})", err("invalid value: map, expected map with a single key"),
         err("invalid value: map, expected map with a single key")},
        {&actions, R"({"add":null,"keep":null})", err("invalid value: map, expected map with a single key"),
         err("invalid value: map, expected map with a single key")},
        {&actions, "3", err("invalid type: integer `3`, expected string or map"),
         err("invalid type: integer `3`, expected string or map")},
        {&location, R"("x")", err("unknown variant `x`, expected `local` or `remote`"),
         err("unknown variant `x`, expected `local` or `remote`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        JsonReader in(c.json);
        auto text = read_unit_enum(in, *c.info);
        JsonReader again(c.json);
        auto buffered = read_buffered_unit_enum(*again.read_value(), *c.info);
        for (const auto& [got, want] : {std::pair{text, c.text}, std::pair{buffered, c.buffered}}) {
            ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().to_string());
            if (got)
                EXPECT_EQ(*got, *want);
            else
                EXPECT_EQ(got.error().message, want.error());
        }
    }
}

TEST(RecordReader, DefaultedFieldsMayBeLeftOut) {
    // Every field of the error detail is defaulted: shorter arrays and
    // objects without the keys read, and the given fields still count.
    struct Case {
        std::string json;
        VarnErrorDetail want;
    };
    VarnErrorDetail five;
    five.errorCode = 5;
    VarnErrorDetail named;
    named.message = "m";
    named.traceLocations.push_back({"a.cpp", 1, 2, "ctx"});
    const std::vector<Case> cases = {
        {"[]", {}},
        {"{}", {}},
        {"[5]", five},
        {R"({"errorCode":5,"other":[]})", five},
        {R"({"traceLocations":[["a.cpp",1,2,"ctx"]],"message":"m"})", named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto [text, buffered] = both<VarnErrorDetail>(c.json);
        ASSERT_TRUE(text) << text.error().to_string();
        ASSERT_TRUE(buffered) << buffered.error().to_string();
        EXPECT_EQ(*text, c.want);
        EXPECT_EQ(*buffered, c.want);
    }
    auto [text, buffered] = both<VarnErrorDetail>(R"(["x"])");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, R"(invalid type: string "x", expected i32)");
    // A nested record keeps its own rules: a trace location has four required fields.
    auto nested = record_from_json<VarnErrorDetail>(R"({"traceLocations":[["a.cpp",1]]})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "invalid length 2, expected struct VarnTraceLocation with 4 elements");
}
