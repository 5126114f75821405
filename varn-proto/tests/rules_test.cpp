// The wire rules every decode follows: malformed keys, lengths, varints,
// groups and nesting, each with its exact error text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto_test_util.hpp"
#include "varn_proto/grpc/storage.hpp"

namespace {

using namespace varn_proto::testing;
using varn_proto::storage::GetResponse;
using varn_proto::storage::VerifyResponse;

struct Rule {
    const char* name;
    Raw body;
    const char* error;  // nullptr: decodes
};

Raw groups(size_t depth) {
    // Unknown field 9: depth nested start groups, then their ends.
    Raw out(depth, 0x4B);
    out.insert(out.end(), depth, 0x4C);
    return out;
}

Raw ten_byte_varint(uint8_t last) {
    Raw out(9, 0xFF);
    out.push_back(last);
    return out;
}

TEST(ProtoRules, DecodeRulesOnGetResponse) {
    const std::string P = "failed to decode Protobuf message: ";
    const Rule rules[] = {
        {"empty body", raw({}), nullptr},
        {"unknown varint, fixed64, bytes, fixed32", raw({0x48, 0x01, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 0x4A, 0x01, 0xFF, 0x4D, 1, 2, 3, 4}), nullptr},
        {"unknown group with nested group", raw({0x4B, 0x08, 0x01, 0x53, 0x12, 0x00, 0x54, 0x4C}), nullptr},
        {"end group without start", raw({0x4C}), "unexpected end group tag"},
        {"group closed by another field", raw({0x4B, 0x54}), "unexpected end group tag"},
        {"nested group closed by the outer end", raw({0x4B, 0x53, 0x4C}), "unexpected end group tag"},
        {"group never closed", raw({0x4B, 0x08, 0x01}), "invalid varint"},
        {"known field as end group", raw({0x0C}), "GetResponse.address: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"known field as start group", raw({0x0B, 0x0C}), "GetResponse.address: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"100 nested groups", groups(100), nullptr},
        {"101 nested groups", groups(101), "recursion limit reached"},
        {"99 groups inside a nested record", cat(raw({0x0A, 0xC6, 0x01}), groups(99)), nullptr},
        {"100 groups inside a nested record", cat(raw({0x0A, 0xC8, 0x01}), groups(100)), "GetResponse.address: recursion limit reached"},
        {"wire type 6", raw({0x0E}), "invalid wire type value: 6"},
        {"wire type 7", raw({0x4F}), "invalid wire type value: 7"},
        {"field number 0", raw({0x02, 0x00}), "invalid tag value: 0"},
        {"largest key", raw({0xFD, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3, 4}), nullptr},
        {"key above 2^32-1", raw({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
        {"length past the end", raw({0x1A, 0x05, 1, 2}), "GetResponse.payload: buffer underflow"},
        {"unknown length past the end", raw({0x4A, 0x05, 1}), "buffer underflow"},
        {"unknown fixed64 cut short", raw({0x49, 1, 2, 3}), "buffer underflow"},
        {"unknown fixed32 cut short", raw({0x4D, 1}), "buffer underflow"},
        {"nested field crosses its block", raw({0x0A, 0x02, 0x0A, 0x05, 1, 2, 3, 4, 5}), "GetResponse.address: delimited length exceeded"},
        {"nested length past the end", raw({0x0A, 0x05, 0x0A}), "GetResponse.address: buffer underflow"},
        {"key cut short", raw({0x80}), "invalid varint"},
        {"varint value cut short", raw({0x12, 0x02, 0x08, 0x80}), "Fragment.flags: GetResponse.fragment: invalid varint"},
        {"11-byte varint", cat(raw({0x12, 0x0C, 0x18}), ten_byte_varint(0x80), raw({0x01})),
         "Fragment.size_content: GetResponse.fragment: invalid varint"},
        {"tenth byte above 1", cat(raw({0x12, 0x0B, 0x18}), ten_byte_varint(0x02)),
         "Fragment.size_content: GetResponse.fragment: invalid varint"},
        {"ten-byte varint", cat(raw({0x12, 0x0B, 0x18}), ten_byte_varint(0x01)), nullptr},
        {"bytes field takes any bytes", raw({0x1A, 0x02, 0xFF, 0xC0}), nullptr},
        {"nested record sent empty", raw({0x0A, 0x00}), nullptr},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.name);
        auto r = varn_proto::decode<GetResponse>(buf(rule.body));
        if (rule.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), P + rule.error);
        }
    }
}

TEST(ProtoRules, ValuesOfWideAndRepeatedVarints) {
    // 64-bit maximum in size_content; a uint32 keeps the low 32 bits.
    auto full = varn_proto::decode<GetResponse>(buf(cat(raw({0x12, 0x0B, 0x18}), ten_byte_varint(0x01))));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->fragment->size_content, UINT64_MAX);
    auto low = varn_proto::decode<VerifyResponse>(buf(cat(raw({0x08}), ten_byte_varint(0x01), raw({0x10, 0x02}))));
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->healed, UINT32_MAX);
    EXPECT_TRUE(low->corrupted);  // any non-zero varint is true

    // A packed block whose last varint crosses the block.
    auto crossing = varn_proto::decode<varn_proto::storage::QueryResponse>(buf(raw({0x0A, 0x01, 0xFF, 0x01})));
    ASSERT_FALSE(crossing.has_value());
    EXPECT_EQ(crossing.error().to_string(),
              "failed to decode Protobuf message: QueryResponse.results: delimited length exceeded");
    auto wrong = varn_proto::decode<varn_proto::storage::QueryResponse>(buf(raw({0x0D, 1, 2, 3, 4})));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(),
              "failed to decode Protobuf message: QueryResponse.results: invalid wire type: ThirtyTwoBit (expected Varint)");
}

TEST(ProtoRules, ErrorKeepsThePathAsData) {
    auto r = varn_proto::decode<GetResponse>(buf(raw({0x12, 0x02, 0x08, 0x80})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason(), "invalid varint");
    ASSERT_EQ(r.error().path().size(), 2u);
    EXPECT_EQ(r.error().path()[0], (varn_proto::DecodeError::Level{"Fragment", "flags"}));
    EXPECT_EQ(r.error().path()[1], (varn_proto::DecodeError::Level{"GetResponse", "fragment"}));
    EXPECT_EQ(fmt::format("{}", r.error()), r.error().to_string());
}

}  // namespace
