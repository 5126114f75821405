#include "varn_revision/metadata.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace varn_revision;
using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Hash;

namespace {

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A record written by hand, for layouts the setters never produce.
std::vector<uint8_t> raw_record(std::initializer_list<std::tuple<std::string, std::string, uint32_t>> entries) {
    std::vector<uint8_t> b = bytes_of({0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0});
    for (const auto& [k, v, tag] : entries) {
        put_u32(b, static_cast<uint32_t>(k.size()));
        put_u32(b, static_cast<uint32_t>(v.size()));
        put_u32(b, tag);
        b.insert(b.end(), k.begin(), k.end());
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

AddressContext id_of(uint8_t first) {
    AddressContext id;
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
    return id;
}

}  // namespace

TEST(MetadataBlob, SetBranchOnEmptyRecordGivesGoldenBytes) {
    MetadataBlob blob;
    blob.set_branch(id_of(0xA0));
    std::vector<uint8_t> want = bytes_of({0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0, 6, 0, 0, 0, 0x10, 0, 0, 0, 3, 0, 0, 0});
    for (char c : std::string("branch")) want.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : id_of(0xA0).bytes) want.push_back(b);
    ASSERT_EQ(want.size(), 42u);
    EXPECT_EQ(std::vector<uint8_t>(blob.bytes().begin(), blob.bytes().end()), want);
    EXPECT_GE(blob.capacity(), 4000u);
    EXPECT_EQ(*MetadataBlob::get_branch(blob.bytes()), id_of(0xA0));
    EXPECT_EQ(MetadataBlob::new_64k_buffer().capacity(), 65536u);
}

TEST(MetadataBlob, ReplacingKeepsPlaceOrMovesToEnd) {
    MetadataBlob blob;
    blob.set_bytes("a", "111");
    blob.set_u64("b", 7);
    blob.set_bytes("c", "x");
    size_t size = blob.size();
    // Same length: in place, stored tag kept even though another is named.
    blob.set("a", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("222"), 3), MetadataType::Hash);
    EXPECT_EQ(blob.size(), size);
    EXPECT_EQ(MetadataBlob::find_typed(blob.bytes(), "a")->second, MetadataType::String);
    std::vector<MetadataEventEntry> listed;
    MetadataBlob::list_entries(blob.bytes(), listed);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].key, "a");
    EXPECT_EQ(std::get<std::string>(listed[0].value), "222");
    // Another length: the entry goes behind the others, which keep their order.
    blob.set_bytes("a", "4444");
    listed.clear();
    MetadataBlob::list_entries(blob.bytes(), listed);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].key, "b");
    EXPECT_EQ(listed[1].key, "c");
    EXPECT_EQ(listed[2].key, "a");
    EXPECT_EQ(*MetadataBlob::get_string(blob.bytes(), "a"), "4444");
}

TEST(MetadataBlob, TypedRoundTrips) {
    MetadataBlob blob;
    Hash h = Hash::of(std::string_view("x"));
    Address a{h, id_of(1)};
    blob.set_hash("cherry-picked-from", h);
    blob.set_address("deps", a);
    blob.set_u64("timestamp", 1234567890123);
    blob.set_bool("flag", true);
    blob.set_id("owner", id_of(9));
    EXPECT_EQ(*MetadataBlob::get_hash(blob.bytes(), "cherry-picked-from"), h);
    EXPECT_EQ(*MetadataBlob::value_as_address(*MetadataBlob::find(blob.bytes(), "deps")), a);
    EXPECT_EQ(*MetadataBlob::get_timestamp(blob.bytes()), 1234567890123u);
    EXPECT_TRUE(*MetadataBlob::get_bool(blob.bytes(), "flag"));
    EXPECT_EQ(*MetadataBlob::get_id(blob.bytes(), "owner"), id_of(9));
}

TEST(MetadataBlob, LookupFailures) {
    for (auto record : {std::vector<uint8_t>{}, bytes_of({0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0})}) {
        auto r = MetadataBlob::find(record, "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<kind::FileNotFound>());
        EXPECT_EQ(r.error().to_string(), "file not found: metadata key");
    }
    auto rec = raw_record({{"b", std::string("\x02", 1), 2}, {"n", "abcd", 5}, {"s", "a\xFF", 6}});
    EXPECT_TRUE(*MetadataBlob::get_bool(rec, "b"));
    auto n = MetadataBlob::get_u64(rec, "n");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind(), varn_error_set::Kind::Internal);
    EXPECT_EQ(n.error().to_string(), "metadata type mismatch");
    auto s = MetadataBlob::get_string(rec, "s");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "metadata type mismatch: incomplete utf-8 byte sequence from index 1");
    // Missing keys pass through typed lookups unchanged.
    EXPECT_TRUE(MetadataBlob::get_u64(rec, "zz").error().is<kind::FileNotFound>());
}

TEST(MetadataBlob, CheckHeaderTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const Case cases[] = {
        {{}, true},
        {bytes_of({0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0}), true},
        {bytes_of({0x61}), false},
        {bytes_of({0x61, 0x74, 0x65, 0x6D, 1, 0, 0}), false},
        {bytes_of({0x61, 0x74, 0x65, 0x6D, 0, 0, 0, 0}), false},
        {bytes_of({0x61, 0x74, 0x65, 0x6D, 2, 0, 0, 0}), false},
        {bytes_of({'m', 'e', 't', 'a', 1, 0, 0, 0}), false},
    };
    for (const auto& c : cases) {
        auto r = MetadataBlob::check_header(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.bytes.size();
        if (!r) {
            EXPECT_EQ(r.error().to_string(), "bad metadata header");
        }
    }
}

TEST(MetadataBlob, RawTagsAndListing) {
    auto rec = raw_record({{"zero", std::string(16, 'z'), 0},
                           {"nine", "x", 9},
                           {"raw", "y", 255},
                           {"ok", "v", 6},
                           {std::string("\xFF"), "k", 6},
                           {"badlen", "abc", 5}});
    EXPECT_EQ(MetadataBlob::find_typed(rec, "zero")->second, MetadataType::Raw);
    EXPECT_EQ(MetadataBlob::find_typed(rec, "nine")->second, MetadataType::Raw);
    EXPECT_EQ(MetadataBlob::find_typed(rec, "raw")->second, MetadataType::Raw);
    EXPECT_TRUE(MetadataBlob::get_id(rec, "zero").has_value());  // length only, never the tag
    std::vector<MetadataEventEntry> listed;
    MetadataBlob::list_entries(rec, listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], (MetadataEventEntry{"ok", std::string("v")}));

    std::vector<MetadataEventEntry> sent;
    emit_metadata_events(rec, [&](MetadataEventEntry&& e) { sent.push_back(std::move(e)); });
    EXPECT_EQ(sent, listed);
    sent.clear();
    emit_metadata_events({}, [&](MetadataEventEntry&& e) { sent.push_back(std::move(e)); });
    EXPECT_TRUE(sent.empty());
}

TEST(MetadataBlob, TruncatedAndHostileEntriesEndWalks) {
    auto rec = raw_record({{"message", "hi", 6}, {"tail", "abc", 6}});
    rec.resize(rec.size() - 1);  // the last value claims one byte more than remains
    RevisionMetadata m;
    MetadataBlob::for_each(rec, m);
    EXPECT_EQ(m.message, "hi");
    std::vector<MetadataEventEntry> listed;
    MetadataBlob::list_entries(rec, listed);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_TRUE(MetadataBlob::find(rec, "tail").error().is<kind::FileNotFound>());

    // Lengths near 2^32 must not wrap the offset arithmetic.
    std::vector<uint8_t> hostile = raw_record({{"a", "b", 6}});
    put_u32(hostile, 0xFFFFFFFF);
    put_u32(hostile, 0xFFFFFFF0);
    put_u32(hostile, 6);
    hostile.insert(hostile.end(), 32, 'q');
    EXPECT_TRUE(MetadataBlob::find(hostile, "zz").error().is<kind::FileNotFound>());
    listed.clear();
    MetadataBlob::list_entries(hostile, listed);
    EXPECT_EQ(listed.size(), 1u);
    MetadataBlob blob(hostile);
    blob.set_bytes("new", "v");  // the search stops at the hostile entry; the append still works
    EXPECT_EQ(blob.size(), hostile.size() + 16);
}

TEST(MetadataBlob, ForEachFillsRevisionMetadata) {
    std::string ts_old(8, '\0'), ts_new(8, '\0');
    ts_old[0] = 1;
    ts_new[0] = 2;
    auto rec = raw_record({{"message", "a\xFF", 6},
                           {"created-by", "\xFF", 6},
                           {"committed-by", "me", 6},
                           {"timestamp", ts_old, 5},
                           {"timestamp", ts_new, 5},
                           {"branch", std::string(16, '\x07'), 3},
                           {"reverted-from", std::string(32, '\x05'), 4},
                           {"p4-changelist", "42", 6}});
    RevisionMetadata m;
    MetadataBlob::for_each(rec, m);
    EXPECT_EQ(m.message, "<binary>");
    EXPECT_FALSE(m.created_by.has_value());
    EXPECT_EQ(m.committed_by, "me");
    EXPECT_EQ(m.timestamp, 2u);
    EXPECT_EQ(m.branch.bytes[15], 7);
    EXPECT_EQ(m.reverted_from.bytes[0], 5);
    EXPECT_EQ(m.p4_changelist, "42");

    RevisionMetadata short_ts;
    MetadataBlob::for_each(raw_record({{"message", "m", 6}, {"timestamp", "abcd", 5}}), short_ts);
    EXPECT_EQ(short_ts.timestamp, 0u);

    // The same key twice: find the first, list both, for_each keeps the later.
    auto twice = raw_record({{"message", "one", 6}, {"message", "two", 6}});
    EXPECT_EQ(*MetadataBlob::get_string(twice, "message"), "one");
    std::vector<MetadataEventEntry> listed;
    MetadataBlob::list_entries(twice, listed);
    EXPECT_EQ(listed.size(), 2u);
    RevisionMetadata t;
    MetadataBlob::for_each(twice, t);
    EXPECT_EQ(t.message, "two");
    MetadataBlob b(twice);
    b.set_bytes("message", "six");
    EXPECT_EQ(*MetadataBlob::get_string(b.bytes(), "message"), "six");
    listed.clear();
    MetadataBlob::list_entries(b.bytes(), listed);
    EXPECT_EQ(std::get<std::string>(listed[1].value), "two");
}

TEST(MetadataBlob, CollectAddresses) {
    Address a{Hash::of(std::string_view("a")), id_of(3)};
    auto raw = a.to_bytes();
    struct Case {
        std::vector<uint8_t> record;
        size_t collected;
        uint64_t counted;
    };
    const Case cases[] = {
        {raw_record({{"x", std::string(48, '\0'), 1}}), 0, 0},
        {raw_record({{"x", std::string(47, 'a'), 1}}), 0, 1},
        {raw_record({{"x", std::string(raw.begin(), raw.end()), 1}, {"y", std::string(raw.begin(), raw.end()), 6}}), 1,
         1},
    };
    for (const auto& c : cases) {
        std::vector<Address> out;
        uint64_t counter = 0;
        MetadataBlob::collect_addresses(c.record, out, counter);
        EXPECT_EQ(out.size(), c.collected);
        EXPECT_EQ(counter, c.counted);
    }
}

TEST(MetadataRead, SizeLimitHeaderAndContext) {
    Hash h = Hash::of(std::string_view("m"));
    MetadataBlob good;
    good.set_bytes("message", "hi");
    std::vector<uint8_t> stored(good.bytes().begin(), good.bytes().end());
    metadata::ContentReader reader = [&](const Address& at,
                                         uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
        EXPECT_EQ(at.hash, h);
        EXPECT_TRUE(at.context.is_zero());
        EXPECT_EQ(max, 1048576u);
        if (stored.size() > max)
            return varn_error_set::fail(
                kind::Oversized{"fragment size_content 1048577 exceeds caller-supplied max 1048576"});
        return stored;
    };
    auto r = metadata::read(reader, h);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*MetadataBlob::get_string(r->bytes(), "message"), "hi");

    stored.assign(1048577, 0);
    auto big = metadata::read(reader, h);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().is<kind::Oversized>());
    EXPECT_EQ(big.error().trace().locations().back().context_text(), "reading metadata");

    stored = bytes_of({'m', 'e', 't', 'a', 1, 0, 0, 0});
    EXPECT_EQ(metadata::read(reader, h).error().to_string(), "bad metadata header");
}

TEST(MetadataWrite, RecordsAboveTheReadLimitAreRefused) {
    MetadataBlob blob;
    blob.set_bytes("message", std::string(1048576 - 8 - 12 - 7, 'm'));
    EXPECT_EQ(blob.size(), 1048576u);
    EXPECT_TRUE(metadata::check_writable(blob.bytes()).has_value());
    blob.set_bytes("message", std::string(1048576 - 8 - 12 - 7 + 1, 'm'));
    auto r = metadata::check_writable(blob.bytes());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<kind::Oversized>());

    // The writer refuses before anything reaches the store.
    int writes = 0;
    std::vector<uint8_t> stored;
    immutable::ContentWriter writer = [&](const Address& at,
                                          std::span<const uint8_t> bytes) -> std::expected<void, StoreError> {
        ++writes;
        EXPECT_TRUE(at.context.is_zero());
        stored.assign(bytes.begin(), bytes.end());
        return {};
    };
    auto refused = metadata::write(writer, blob);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Oversized>());
    EXPECT_EQ(writes, 0);

    MetadataBlob small;
    small.set_bytes("message", "m");
    auto hash = metadata::write(writer, small);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(*hash, Hash::of(small.bytes()));
    EXPECT_EQ(stored, std::vector<uint8_t>(small.bytes().begin(), small.bytes().end()));

    immutable::ContentWriter failing = [](const Address&, std::span<const uint8_t>) -> std::expected<void, StoreError> {
        return varn_error_set::fail(kind::SlowDown{});
    };
    auto failed = metadata::write(failing, small, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<kind::SlowDown>());
    EXPECT_EQ(failed.error().trace().locations().back().context_text(), "writing metadata (local)");
}

TEST(MetadataBlob, EventEntryConversions) {
    const uint8_t two[] = {2};
    EXPECT_EQ(metadata_event_from_entry("f", two, MetadataType::Boolean).value(), (MetadataEventEntry{"f", true}));
    const uint8_t four[] = {1, 2, 3, 4};
    EXPECT_FALSE(metadata_event_from_entry("n", four, MetadataType::Numeric).has_value());
    // Text that is not UTF-8 leaves the entry out of listings, as do raw bytes.
    const uint8_t bad[] = {'a', 0xFF};
    EXPECT_FALSE(metadata_event_from_entry("s", bad, MetadataType::String).has_value());
    EXPECT_FALSE(metadata_event_from_entry("r", four, MetadataType::Raw).has_value());
}
