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
