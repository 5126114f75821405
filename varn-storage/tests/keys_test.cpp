#include <gtest/gtest.h>

#include "varn_storage/keys.hpp"

using namespace varn_storage;
using varn_base::Hash;

namespace {
const Id16 kId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
const Id16 kOther = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
const std::string kHex = "000102030405060708090a0b0c0d0eff";
const std::string kOtherHex = "aabbccddeeff00112233445566778899";
Hash of(std::string s) { return Hash::of(std::string_view(s)); }
}  // namespace

TEST(MutableKeys, BytesAndKinds) {
    using namespace mutable_key;
    EXPECT_EQ(instance_key("anchor-current", kId), (MutableItemKey{of("wyvanchor-current" + kHex), 0}));
    EXPECT_EQ(instance_metadata_key(kId), (MutableItemKey{of("wyvinstance-metadata" + kHex), 6}));
    EXPECT_EQ(branch_key("id", LowerCased("main")), (MutableItemKey{of("wyvidmain"), 2}));
    EXPECT_EQ(branch_key("branch-head", LowerCased("main")).kind, 3u);
    EXPECT_EQ(branch_key("branch-metadata", LowerCased("main")).kind, 1u);
    EXPECT_EQ(branch_key("branch-metadatas", LowerCased("main")).kind, 0u);
    EXPECT_EQ(pair_key("branch-metadata", kId, kOther),
              (MutableItemKey{of("wyvbranch-metadata" + kHex + kOtherHex), 1}));
    EXPECT_EQ(metadata_key_hash("id", kId), (MutableItemKey{of("wyvid" + kHex), 5}));
    EXPECT_EQ(metadata_key_hash("repository-metadata", kId).kind, 4u);
    EXPECT_EQ(merge_dirty_tracking_key(), (MutableItemKey{of("wyvmerge-dirty-tracking"), 0}));
    std::string raw(reinterpret_cast<const char*>(kId.data()), kId.size());
    EXPECT_EQ(file_mtime_key(kId, LowerCased("dir/file.txt")), of("wyvfile-mtime" + raw + "dir/file.txt"));
    // Parts are not delimited.
    EXPECT_EQ(branch_key("i", LowerCased("dmain")).hash, branch_key("id", LowerCased("main")).hash);
}

namespace {
Id16 id_hex(std::string_view hex) {
    Id16 out{};
    EXPECT_TRUE(varn_base::decode_hex_exact(hex, out).has_value());
    return out;
}
}  // namespace

TEST(MutableKeys, DerivedIdsAndPairKeysMatchReferenceDigests) {
    // Digests computed with b3sum.
    EXPECT_EQ(derive_id16(std::string_view()), id_hex("af1349b9f5f9a1a6a0404dea36dcc949"));
    EXPECT_EQ(derive_id16(std::string_view("main")), id_hex("e726318bbc3fd75ac8733a7e030cc35b"));
    const auto head = mutable_key::pair_key("branch-head", kId, kOther);
    EXPECT_EQ(head.hash.fmt_hex(), "2f88a5f40bac8f60a7952e7c367eb199fbdbb214ce7a1d936abbdb44b9cc8a57");
    EXPECT_EQ(head.kind, 3u);
    EXPECT_EQ(mutable_key::pair_key("id", kId, kOther).kind, 2u);
    const auto other_case = mutable_key::pair_key("Branch-Head", kId, kOther);
    EXPECT_EQ(other_case.kind, 0u);
    EXPECT_NE(other_case.hash, head.hash);
    for (const char* item : {"branch-head-status", "branch-head-history", "branch-last-sync"})
        EXPECT_EQ(mutable_key::pair_key(item, kId, kOther).kind, 0u) << item;
    EXPECT_NE(mutable_key::pair_key("branch-head", kOther, kId).hash, head.hash);
}

TEST(MutableKeys, BranchNames) {
    const std::string hex_id = "000102030405060708090a0b0c0d0e0f";
    std::string upper = hex_id;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {std::string(1001, 'a'), false},
        {std::string(1000, 'a'), true},
        {"main", true},
        {hex_id, false},
        {upper, false},
        {std::string(32, '0'), true},
        {hex_id.substr(0, 31), true},
        {hex_id + "a", true},
        {"000102030405060708090a0b0c0d0e0g", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name.size() << " " << c.name;
}

TEST(MutableKeys, BranchStacks) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    for (size_t n : {0, 1, 47}) EXPECT_TRUE(decode_branch_stack(std::span(bytes.data(), n)).empty()) << n;
    const auto one = decode_branch_stack(std::span(bytes.data(), 48));
    ASSERT_EQ(one.size(), 1u);
    const auto points = decode_branch_stack(bytes);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0], one[0]);
    EXPECT_EQ(points[0].signature[31], 31);
    EXPECT_EQ(points[0].branch[0], 32);
    EXPECT_EQ(points[1].signature[0], 48);
    EXPECT_EQ(points[1].branch[15], 95);
}
