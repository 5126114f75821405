// The revision engine's content writers on the real write path, read back
// from the local store (in memory).
#include <gtest/gtest.h>

#include "varn_revision/immutable/content.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_testing/fake_remote.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::immutable;
using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
namespace local = varn_storage::local;

namespace {

ContentTarget target(std::shared_ptr<varn_testing::FakeRemote> remote = nullptr) {
    ContentTarget t{varn_testing::memory_immutable_store(), {}, remote};
    t.partition[0] = 9;
    return t;
}

Task<std::expected<StoredFragment, StoreError>> write(WriteOptions o, ContentTarget t, std::vector<uint8_t> bytes,
                                                      AddressContext c) {
    co_return co_await write_untracked(o, std::move(t), Bytes::from_vector(std::move(bytes)), c);
}

Task<std::expected<StoredFragment, StoreError>> record_288(ContentTarget t, AddressContext c) {
    std::array<uint8_t, 288> rec{};
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
    auto op = write_record(WriteOptions{262'144, 0, 1, 0, 0, {}}, rec, std::move(t), c);
    rec.fill(0xEE);  // the write owns its copy
    co_return co_await std::move(op);
}

Task<std::expected<Hash, MetadataError>> meta(std::vector<uint8_t> bytes, ContentTarget t) {
    co_return co_await metadata::write_metadata(bytes, std::move(t), WriteOptions{});
}

std::pair<local::Fragment, std::vector<uint8_t>> raw(const ContentTarget& t, const Address& a) {
    auto got = t.store.store()->get(t.partition, a, local::MatchFull);
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    return {got->first, got->second.to_vector()};
}

}  // namespace

TEST(ImmutableContent, WritesAreAddressedByContentAndContext) {
    varn_testing::TestRuntime rt;
    auto t = target();
    std::vector<uint8_t> bytes(262'144, 3);
    auto a = rt.run(write({}, t, bytes, AddressContext{}));
    AddressContext other{};
    other.bytes[0] = 1;
    auto b = rt.run(write({}, t, bytes, other));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->address.hash, Hash::of(std::span<const uint8_t>(bytes)));
    EXPECT_EQ((*a)->address.hash, (*b)->address.hash);
    EXPECT_EQ((*b)->address.context, other);
    EXPECT_FALSE(varn_storage::is_list((*a)->fragment));

    bytes.push_back(1);
    auto list = rt.run(write({}, t, bytes, AddressContext{}));
    ASSERT_TRUE(list && *list);
    EXPECT_TRUE(varn_storage::is_list((*list)->fragment));

    auto empty = rt.run(write({}, t, {}, AddressContext{}));
    ASSERT_TRUE(empty && !*empty);
    const std::string debug = (*empty).error().debug_string();
    EXPECT_NE(debug.find("zero size or zero hash buffers can not be stored"), std::string::npos);
    EXPECT_NE(debug.find("writing immutable content"), std::string::npos);
}

TEST(ImmutableContent, RemoteIsTouchedOnlyWhenAsked) {
    varn_testing::TestRuntime rt;
    auto remote = std::make_shared<varn_testing::FakeRemote>();
    auto t = target(remote);
    auto a = rt.run(write({}, t, std::vector<uint8_t>(500, 1), AddressContext{}));
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(remote->puts(), 0u);
    auto b = rt.run(write(WriteOptions{0, 0, 0, 1, 0, {}}, t, std::vector<uint8_t>(500, 2), AddressContext{}));
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(remote->puts(), 1u);
}

TEST(ImmutableContent, RecordsOwnTheirBytesAndRoundTrip) {
    varn_testing::TestRuntime rt;
    auto t = target();
    auto a = rt.run(record_288(t, AddressContext{}));
    auto b = rt.run(record_288(t, AddressContext{}));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->address, (*b)->address);
    EXPECT_TRUE((*b)->deduplicated);
    auto [f, payload] = raw(t, (*a)->address);
    EXPECT_NE(f.flags & varn_storage::FRAGMENT_FLAG_REVISION_DATA, 0u);
    auto content = varn_storage::compress::decompress_new(varn_storage::Fragment{f.flags, f.size_payload, f.size_content},
                                                          payload);
    std::vector<uint8_t> bytes = varn_storage::is_compressed({f.flags, f.size_payload, f.size_content})
                                     ? (content ? content->payload.to_vector() : std::vector<uint8_t>{})
                                     : payload;
    ASSERT_EQ(bytes.size(), 288u);
    for (size_t i = 0; i < 288; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(i * 7)) << i;
}

TEST(ImmutableContent, MetadataRecords) {
    varn_testing::TestRuntime rt;
    auto t = target();
    auto empty = rt.run(meta({}, t));
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->is_zero());
    EXPECT_EQ(t.store.store()->entry_count(), 0u);

    std::vector<uint8_t> max(metadata::METADATA_MAX_SIZE, 5);
    const uint8_t header[8] = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), max.begin());
    auto ok = rt.run(meta(max, t));
    ASSERT_TRUE(ok && *ok);
    auto [f, payload] = raw(t, Address{**ok, {}});
    EXPECT_TRUE(f.flags & varn_storage::FRAGMENT_FLAG_LIST);
    EXPECT_TRUE(f.flags & varn_storage::FRAGMENT_FLAG_REVISION_DATA);

    max.push_back(0);
    auto big = rt.run(meta(max, t));
    ASSERT_TRUE(big && !*big);
    EXPECT_NE((*big).error().to_string().find("metadata size 1048577 exceeds 1048576 byte limit; store large values as "
                                              "separate blobs and reference them via hash"),
              std::string::npos);
}

TEST(ImmutableContent, TheSynchronousSeamStoresSingleFragments) {
    auto t = target();
    auto writer = content_writer(t, WriteOptions{0, 0, 1, 0, 0, {}});
    std::vector<uint8_t> block(49'280, 4);
    auto address = immutable::write_content(writer, block, AddressContext{});
    ASSERT_TRUE(address);
    auto [f, payload] = raw(t, *address);
    EXPECT_EQ(f.size_content, block.size());
    std::vector<uint8_t> big(300'000, 1);
    EXPECT_FALSE(immutable::write_content(writer, big, AddressContext{}));
}
