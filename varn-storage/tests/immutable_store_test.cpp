// The blocking core of the local immutable store.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "varn_storage/local/immutable_store.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_storage::local;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
namespace fs = std::filesystem;
namespace kind = varn_error_set::kind;

namespace {

Partition part(uint8_t b) {
    Partition p{};
    p[0] = b;
    return p;
}
Address addr_of(const std::vector<uint8_t>& content, uint8_t ctx = 0) {
    Address a{Hash::of(std::span<const uint8_t>(content)), {}};
    a.context.bytes[0] = ctx;
    return a;
}
std::vector<uint8_t> content(uint64_t i, size_t n = 100) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(i * 31 + k * 7);
    return v;
}
Fragment raw(const std::vector<uint8_t>& c, uint32_t flags = 0) {
    return {flags, static_cast<uint32_t>(c.size()), c.size()};
}

ImmutableStoreOptions opts(const std::optional<fs::path>& root) {
    ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    o.env = varn_testing::env_of({});
    return o;
}

std::shared_ptr<LocalImmutableStore> open_at(const std::optional<fs::path>& root, uint64_t entry_limit = 1000) {
    auto o = opts(root);
    o.bucket_entry_limit = entry_limit;
    auto s = LocalImmutableStore::open(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
}

struct Store : ::testing::TestWithParam<bool> {
    varn_testing::TempDir tmp;
    std::optional<fs::path> root() { return GetParam() ? std::optional<fs::path>(tmp.path()) : std::nullopt; }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, Store, ::testing::Bool());

TEST_P(Store, QueryReportsHowMuchOfTheKeyMatches) {
    auto s = open_at(root());
    auto c = content(1);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    Address other_ctx = a;
    other_ctx.context.bytes[3] = 1;
    EXPECT_EQ(*s->query(part(1), a, MatchFull), MatchFull);
    EXPECT_EQ(*s->query(part(1), other_ctx, MatchFull), MatchPartition);
    EXPECT_EQ(*s->query(part(2), a, MatchFull), MatchHash);
    EXPECT_EQ(*s->query(part(1), addr_of(content(2)), MatchFull), MatchNone);
    EXPECT_EQ(*s->query(part(2), other_ctx, MatchHash), MatchHash);
    auto bad = s->query(part(1), a, MatchNone);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Failed to query immutable store " + a.hash.fmt_hex() + ".: Invalid query");
    EXPECT_TRUE(s->query_many(part(1), {}, MatchFull)->empty());
    EXPECT_EQ(*s->query_many(part(1), {a, other_ctx}, MatchFull), (std::vector<MatchKind>{MatchFull, MatchPartition}));

    auto got = s->get(part(1), a, MatchFull);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.to_vector(), c);
    EXPECT_EQ(got->first.flags & flags::kPayloadStored, 0u);
    EXPECT_TRUE(s->get(part(1), other_ctx, MatchFull).error().is<kind::AddressNotFound>());
    auto meta = s->get_metadata(part(1), a, MatchFull);
    EXPECT_EQ(meta->first.flags & flags::kPayloadStored, flags::kPayloadStored);
    EXPECT_EQ(meta->second, MatchFull);
}

TEST_P(Store, PutDeduplicatesAndChecksCollisions) {
    auto o = opts(root());
    o.allow_unproven_dedup = false;
    auto s = std::move(*LocalImmutableStore::open(std::move(o)));
    auto c = content(3);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    const uint64_t size_after_first = s->total_pack_size();
    // Same key again, and the same content under another context: nothing appended.
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->put(part(1), addr_of(c, 5), raw(c), std::nullopt, false));
    // Another partition with the payload as proof shares it; without proof it is refused.
    ASSERT_TRUE(s->put(part(2), a, raw(c), Bytes::copy_of(c), false));
    EXPECT_EQ(s->total_pack_size(), size_after_first);
    auto unproven = s->put(part(3), a, raw(c), std::nullopt, false);
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error().to_string(),
              "Failed to store in immutable store for put " + a.hash.fmt_hex() + ".: Payload is required");
    // A different content size under a known hash is a collision.
    auto big = content(3, 200);
    auto collision = s->put(part(1), a, raw(big), Bytes::copy_of(big), false);
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().to_string(), "Hash collision");
    EXPECT_EQ(s->get(part(2), a, MatchFull)->second.to_vector(), c);
    // Force writes a second copy and every entry of the hash follows it.
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), true));
    EXPECT_EQ(s->total_pack_size(), 2 * size_after_first);
    auto m = s->query_entry(part(2), a, MatchFull);
    EXPECT_EQ(m->data.pack_offset, c.size());
    EXPECT_EQ(m->data.flags & flags::kPayloadStored, flags::kPayloadStored);
}

TEST_P(Store, PutRefusesBadHeadersBeforeLooking) {
    auto s = open_at(root());
    auto c = content(4, 10);
    Address a = addr_of(c);
    struct Case {
        Fragment f;
        std::optional<Bytes> payload;
        std::string text;
    };
    std::vector<Case> cases = {
        {{0, 262145, 262145}, Bytes::copy_of(std::vector<uint8_t>(262145)),
         "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
        {{0, 262145, 262145}, std::nullopt,
         "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on put"},
        {{0, 11, 10}, Bytes::copy_of(c), "fragment payload length mismatch: buffer 10 vs size_payload 11"},
        {{0, 0, 10}, std::nullopt, "Failed to store in immutable store for put " + a.hash.fmt_hex() + ".: Invalid payload"},
    };
    for (auto& k : cases) {
        auto r = s->put(part(1), a, k.f, k.payload, false);
        ASSERT_FALSE(r) << k.text;
        EXPECT_EQ(r.error().to_string(), k.text);
    }
    EXPECT_EQ(s->entry_count(), 0u);
    ASSERT_TRUE(s->put(part(1), a, raw(c, 0x200000 | 0x80000), Bytes::copy_of(c), false));
    EXPECT_EQ(s->query_entry(part(1), a, MatchFull)->data.flags, 0x80000u);
}

TEST_P(Store, RemoteBitIsAddedAndNeverLost) {
    auto s = open_at(root());
    auto c = content(5);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), std::nullopt, false));
    EXPECT_TRUE(s->get(part(1), a, MatchFull).error().is<kind::PayloadNotFound>());
    ASSERT_TRUE(s->put(part(1), a, raw(c, flags::kOnRemote), std::nullopt, false));
    EXPECT_EQ(s->get_metadata(part(1), a, MatchFull)->first.flags & flags::kOnRemote, flags::kOnRemote);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));  // the payload arrives
    EXPECT_EQ(s->get(part(1), a, MatchFull)->second.to_vector(), c);
    EXPECT_EQ(s->get_metadata(part(1), a, MatchFull)->first.flags & flags::kOnRemote, flags::kOnRemote);
}

TEST_P(Store, ObliterateZeroesPayloadsOnlyWhenUnshared) {
    auto s = open_at(root());
    auto c = content(6);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->put(part(2), a, raw(c), Bytes::copy_of(c), false));
    ObliterateCounters n;
    ASSERT_TRUE(s->obliterate(part(1), a, n));
    EXPECT_EQ(n.fragments.load(), 1u);
    EXPECT_EQ(n.payloads.load(), 0u);
    EXPECT_EQ(s->get(part(2), a, MatchFull)->second.to_vector(), c);
    EXPECT_TRUE(s->get(part(1), a, MatchFull).error().is<kind::PayloadNotFound>());
    EXPECT_EQ(s->get_metadata(part(1), a, MatchFull)->first, (Fragment{flags::kObliterated, 0, 0}));
    // Another key of the same content, written again, leaves the tombstone alone.
    ASSERT_TRUE(s->put(part(2), addr_of(c, 1), raw(c), Bytes::copy_of(c), true));
    EXPECT_EQ(s->get_metadata(part(1), a, MatchFull)->first, (Fragment{flags::kObliterated, 0, 0}));
    ObliterateCounters other;
    ASSERT_TRUE(s->obliterate(part(2), addr_of(c, 1), other));
    ASSERT_TRUE(s->obliterate(part(1), a, n));  // a tombstone: nothing counted
    EXPECT_EQ(n.fragments.load(), 1u);
    const auto loc = s->query_entry(part(2), a, MatchFull)->data;
    ASSERT_TRUE(s->obliterate(part(2), a, n));
    EXPECT_EQ(n.payloads.load(), 1u);
    EXPECT_EQ(s->read_payload(a.hash.bytes[0], loc)->to_vector(), std::vector<uint8_t>(c.size(), 0));
    EXPECT_TRUE(s->obliterate(part(3), a, n).error().is<kind::AddressNotFound>());
    // A new put of the key restores it.
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    EXPECT_EQ(s->get(part(1), a, MatchFull)->second.to_vector(), c);
}

TEST_P(Store, ObliterateFollowsFragmentLists) {
    auto s = open_at(root());
    std::vector<uint8_t> list;
    for (int i = 0; i < 3; ++i) {
        auto c = content(100 + i);
        Address a = addr_of(c, 9);
        ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
        list.insert(list.end(), a.hash.bytes.begin(), a.hash.bytes.end());
        list.resize(list.size() + 8, 0);
    }
    Address la = addr_of(list, 9);
    ASSERT_TRUE(s->put(part(1), la, raw(list, flags::kFragmentList), Bytes::copy_of(list), false));
    ObliterateCounters n;
    ASSERT_TRUE(s->obliterate(part(1), la, n));
    EXPECT_EQ(n.fragments.load(), 4u);
    EXPECT_EQ(n.payloads.load(), 4u);
}

TEST_P(Store, CopySharesThePayloadUnderANewKey) {
    auto s = open_at(root());
    auto c = content(7);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c, 0x8), Bytes::copy_of(c), false));
    varn_base::AddressContext ctx;
    ctx.bytes[0] = 4;
    ASSERT_TRUE(s->copy(part(1), a, part(2), ctx, false));
    const Address target{a.hash, ctx};
    auto t = s->query_entry(part(2), target, MatchFull)->data;
    EXPECT_EQ(t.flags, 0x8u | flags::kPayloadStored);
    EXPECT_EQ(s->get(part(2), target, MatchFull)->second.to_vector(), c);
    ASSERT_TRUE(s->copy(part(1), a, part(2), ctx, true));
    EXPECT_EQ(s->query_entry(part(2), target, MatchFull)->data.flags & flags::kOnRemote, flags::kOnRemote);
    ASSERT_TRUE(s->copy(part(1), a, part(2), ctx, false));  // the remote bit stays
    EXPECT_EQ(s->query_entry(part(2), target, MatchFull)->data.flags & flags::kOnRemote, flags::kOnRemote);
    EXPECT_TRUE(s->copy(part(3), a, part(2), ctx, false).error().is<kind::AddressNotFound>());
}

TEST_P(Store, RepositoryStatsIsNotSupported) {
    auto s = open_at(root());
    auto r = s->repository_stats({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Operation not supported: repository_stats");
    ASSERT_EQ(r.error().trace().size(), 1u);
    EXPECT_EQ(r.error().trace().locations()[0].line, 419u);
    EXPECT_EQ(r.error().trace().locations()[0].column, 13u);
}

TEST(StoreOpen, NewStoreWritesOnlyTheLockAndResolvesOptions) {
    varn_testing::TempDir tmp;
    auto o = opts(tmp.path());
    o.eviction_target_percent = 0;
    o.compaction_target_percent = 99;
    auto s = std::move(*LocalImmutableStore::open(std::move(o)));
    EXPECT_EQ(s->options().eviction_target_percent, 70u);
    EXPECT_EQ(s->options().compaction_target_percent, 99u);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(tmp.path() / "immutable")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"lock"});
    EXPECT_EQ(s->group(7).level.load(), 1u);
    EXPECT_EQ(s->group(7).format_version, 5u);

    for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
             {"True", true}, {"1", true}, {"yes", false}, {"on", false}, {"2", false}, {" true", false}}) {
        auto v = opts(std::nullopt);
        v.env = varn_testing::env_of({{"VARN_IMMUTABLE_STORE_VERIFY_WRITE", value}});
        EXPECT_EQ((*LocalImmutableStore::open(std::move(v)))->options().verify_write, on) << value;
    }
}

TEST(StoreOpen, OlderIndexKeepsItsFormatUnlessAGroupHasALevel) {
    varn_testing::TempDir tmp;
    auto idx = tmp.path() / "immutable" / "index";
    fs::create_directories(idx / "00");
    std::ofstream(idx / "00" / "index_00", std::ios::binary).write("\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    {
        auto s = open_at(tmp.path());
        EXPECT_EQ(s->group(0).level.load(), 256u);
        EXPECT_EQ(s->group(0).format_version, 4u);
    }
    ASSERT_TRUE(fan_out::write_level_file(idx / "05" / "level", 32, false) ||
                (fs::create_directories(idx / "05"), fan_out::write_level_file(idx / "05" / "level", 32, false)));
    auto s = open_at(tmp.path());
    EXPECT_EQ(s->group(0).level.load(), 256u);
    EXPECT_EQ(s->group(5).level.load(), 32u);
    EXPECT_EQ(s->group(0).format_version, 5u);
}

TEST(StoreDisk, FlushedEntriesSurviveAReopenAndGroupsFanOut) {
    varn_testing::TempDir tmp;
    std::vector<std::vector<uint8_t>> contents;
    {
        auto s = open_at(tmp.path(), 4);
        for (int i = 0; i < 600; ++i) {
            contents.push_back(content(1000 + i, 50 + i));
            auto& c = contents.back();
            ASSERT_TRUE(s->put(part(1), addr_of(c), raw(c), Bytes::copy_of(c), false));
            if (i % 100 == 99) {
                ASSERT_TRUE(s->flush(i % 200 == 199));
            }
        }
        ASSERT_TRUE(s->flush(true));
    }
    auto s = open_at(tmp.path(), 4);
    for (auto& c : contents) ASSERT_EQ(s->get(part(1), addr_of(c), MatchFull)->second.to_vector(), c);
    uint32_t grown = 0;
    for (uint32_t g = 0; g < 256; ++g) {
        const auto dir = group_dir(tmp.path() / "immutable", g);
        auto lvl = fan_out::read_group_level(dir);
        ASSERT_TRUE(lvl);
        if (!*lvl) continue;
        EXPECT_EQ(**lvl, s->group(g).level.load());
        if (**lvl > 1) ++grown;
        EXPECT_FALSE(fs::exists(fan_out::pending_path(dir)));
    }
    EXPECT_GT(grown, 0u);
    EXPECT_EQ(s->entry_count(), 600u);  // everything was read on the way
}

TEST(StoreDisk, FailedBucketWriteKeepsTheBucketDirty) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path());
    auto c = content(8);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->flush(true));  // level 1 committed
    ASSERT_TRUE(s->put(part(2), a, raw(c), Bytes::copy_of(c), false));
    const uint32_t g = a.hash.bytes[0];
    // A folder where the temporary file must go makes the write fail.
    const auto blocker = group_dir(tmp.path() / "immutable", g) / "index_00.tmp";
    fs::create_directories(blocker);
    auto r = s->flush(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to flush store to disk: "));
    EXPECT_EQ(s->dirty_groups(), std::vector<uint32_t>{g});
    fs::remove(blocker);
    ASSERT_TRUE(s->flush(true));
    EXPECT_TRUE(s->dirty_groups().empty());
    s.reset();
    s = open_at(tmp.path());
    EXPECT_EQ(*s->query(part(2), a, MatchFull), MatchFull);
}

TEST(StoreDisk, DamagedBucketsOnReopen) {
    varn_testing::TempDir tmp;
    auto c = content(9);
    Address a = addr_of(c);
    {
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
        ASSERT_TRUE(s->flush(true));
    }
    const auto file = index_path(tmp.path() / "immutable", a.hash.bytes[0], 0);
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto newer = bytes;
    newer[0] = 6;
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(newer.data()), newer.size());
    {
        auto s = open_at(tmp.path());
        auto r = s->get(part(1), a, MatchFull);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "Failed to query immutable store for get " + a.hash.fmt_hex() +
                      ".: Incompatible store version 6 encountered, please update your client to the latest version");
        ASSERT_TRUE(s->flush(true));
    }
    {
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), newer);
    }
    // Cut short: the bucket's lookup state is gone, the store still opens.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 7);
    auto s = open_at(tmp.path());
    auto q = s->query(part(1), a, MatchFull);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, MatchNone);
}

TEST(StoreDisk, OpenRemovesStaleNewFilesAndFinishesPendingCommits) {
    varn_testing::TempDir tmp;
    auto c = content(10);
    Address a = addr_of(c);
    {
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
        ASSERT_TRUE(s->flush(true));
    }
    const auto dir = group_dir(tmp.path() / "immutable", a.hash.bytes[0]);
    fs::copy_file(dir / "index_00", dir / "index_00.keep");
    // A stale empty bucket from a commit that never wrote its marker.
    std::ofstream(dir / "index_00.new", std::ios::binary).write("\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    {
        auto s = open_at(tmp.path());
        EXPECT_FALSE(fs::exists(dir / "index_00.new"));
        EXPECT_EQ(*s->query(part(1), a, MatchFull), MatchFull);
    }
    // A commit stopped after its marker: the open completes it.
    fs::rename(dir / "index_00", dir / "index_00.new");
    ASSERT_TRUE(fan_out::write_level_file(fan_out::pending_path(dir), 1, false));
    auto s = open_at(tmp.path());
    EXPECT_FALSE(fs::exists(fan_out::pending_path(dir)));
    EXPECT_EQ(*s->query(part(1), a, MatchFull), MatchFull);
}

TEST(StoreDisk, SecondOpenInTheSameProcessWaitsForTheFirst) {
    varn_testing::TempDir tmp;
    auto first = open_at(tmp.path());
    auto second = std::async(std::launch::async, [&] { return open_at(tmp.path()); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first.reset();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(second.get(), nullptr);
}

TEST(StoreDisk, VerifyWriteRefusesAPayloadThatDoesNotHashToItsAddress) {
    auto o = opts(std::nullopt);
    o.verify_write = true;
    auto s = std::move(*LocalImmutableStore::open(std::move(o)));
    auto c = content(11);
    ASSERT_TRUE(s->put(part(1), addr_of(c), raw(c), Bytes::copy_of(c), false));
    Address wrong = addr_of(content(12));
    auto r = s->put(part(1), wrong, raw(c), Bytes::copy_of(c), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to store in immutable store for put " + wrong.hash.fmt_hex() + ".: Failed to verify written data");
    EXPECT_EQ(*s->query(part(1), wrong, MatchFull), MatchFull);  // recorded all the same
}

TEST(StoreDisk, LoadAllReadsEveryBucketAndReportsANewerOne) {
    varn_testing::TempDir tmp;
    std::vector<std::vector<uint8_t>> contents;
    {
        auto s = open_at(tmp.path());
        for (int i = 0; i < 64; ++i) {
            contents.push_back(content(500 + i));
            ASSERT_TRUE(s->put(part(1), addr_of(contents.back()), raw(contents.back()), Bytes::copy_of(contents.back()), false));
        }
        ASSERT_TRUE(s->flush(false));
    }
    const Address first = addr_of(contents[0]);
    const auto file = index_path(tmp.path() / "immutable", first.hash.bytes[0], 0);
    {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.put(6);
    }
    auto s = open_at(tmp.path());
    auto r = s->load_all();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Incompatible store version 6"), std::string::npos);
    EXPECT_GE(s->entry_count(), 63u);
    EXPECT_TRUE(s->load_all());  // once only
}

TEST(StoreDisk, CommitRemovesNewFilesOfAnEarlierStoppedCommit) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path(), 2);
    auto c = content(13);
    Address a = addr_of(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->flush(true));
    const auto dir = group_dir(tmp.path() / "immutable", a.hash.bytes[0]);
    // Left by a commit that stopped before its marker, while the store ran,
    // for a bucket that the next commit has nothing to write to: a recovery
    // of that commit would otherwise move it in.
    const uint32_t own = a.hash.bytes[1] >> 3;
    const auto stale = dir / fmt::format("index_{:02x}.new", (own + 1) % 32);
    std::ofstream(stale, std::ios::binary).write("\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    for (int i = 0; i < 3; ++i) {
        Address same_bucket = addr_of(c, static_cast<uint8_t>(i + 1));
        ASSERT_TRUE(s->put(part(1), same_bucket, raw(c), Bytes::copy_of(c), false));
    }
    ASSERT_TRUE(s->flush(true));  // four entries over a limit of two: a new level
    EXPECT_EQ(s->group(a.hash.bytes[0]).level.load(), 32u);
    EXPECT_FALSE(fs::exists(stale));
}

TEST(StoreDisk, DurableFlushSyncsWhatEarlierWritesLeftUnsynced) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path());
    auto c = content(14);
    Address a = addr_of(c);
    const uint32_t g = a.hash.bytes[0];
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->flush(false));  // as the delayed write-back does
    EXPECT_TRUE(s->dirty_groups().empty());
    EXPECT_TRUE(s->group(g).any_unsynced());
    EXPECT_TRUE(s->group(g).extra.pack->has_unsynced());
    // Nothing is dirty, yet the durable flush must still visit the group.
    EXPECT_EQ(s->groups_to_flush(true), std::vector<uint32_t>{g});
    ASSERT_TRUE(s->flush(true));
    EXPECT_FALSE(s->group(g).any_unsynced());
    EXPECT_FALSE(s->group(g).extra.pack->has_unsynced());
    EXPECT_TRUE(s->groups_to_flush(true).empty());
}
