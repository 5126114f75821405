// Branch records in a repository's mutable store (real in-memory stores):
// keys, the metadata record, the latest revision with status and history,
// name resolution and branch lookups against a fake revision service.
#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.hpp"
#include "varn_revision/branch/branch_metadata.hpp"
#include "varn_revision/branch/latest.hpp"
#include "varn_revision/branch/lookup.hpp"
#include "varn_revision/branch/records.hpp"
#include "varn_revision/immutable/read.hpp"
#include "varn_revision/repository/stores.hpp"
#include "varn_testing/fake_revision_service.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::branch;
using varn_base::Task;
using varn_testing::FakeRevisionService;
using varn_transport::TransportError;
namespace vk = varn_error_set::kind;

namespace {

Id16 id16(uint8_t b) {
    Id16 id{};
    id.fill(b);
    return id;
}
Hash hash_fill(uint8_t b) {
    Hash h;
    h.bytes.fill(b);
    return h;
}
Hash hex_hash(std::string_view hex) { return Hash::parse_hex(hex).value(); }

// A mutable store that fails the stores of chosen keys.
struct RefusingStore : MutableStore {
    std::shared_ptr<MutableStore> inner;
    std::vector<varn_base::Hash> refused;
    Task<std::expected<MutableValue, StorageError>> load(MutablePartition p, varn_base::Hash k, uint32_t kind) override {
        return inner->load(p, k, kind);
    }
    Task<std::expected<void, StorageError>> store(MutablePartition p, varn_base::Hash k, MutableValue v,
                                                  uint32_t kind) override {
        for (const auto& r : refused)
            if (r == k) return refuse();
        return inner->store(p, k, v, kind);
    }
    static Task<std::expected<void, StorageError>> refuse() {
        co_return std::unexpected(StorageError(varn_error_set::error(vk::Disconnected{})));
    }
    Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition p, varn_base::Hash k,
                                                                     uint32_t kind, MutableValue e,
                                                                     MutableValue v) override {
        return inner->compare_and_swap(p, k, kind, e, v);
    }
    Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition p, uint32_t kind) override {
        return inner->list(p, kind);
    }
    Task<std::expected<void, StorageError>> flush(bool durable) override { return inner->flush(durable); }
};

struct FakeConnection : repository::Connection {
    std::shared_ptr<FakeRevisionService> service = std::make_shared<FakeRevisionService>();
    bool refuse_client = false;
    std::string remote_url() const override { return "fake://remote"; }
    std::string identity() const override { return {}; }
    Task<std::expected<Hash, TransportError>> repository_metadata(Id16) override {
        co_return std::unexpected(TransportError(varn_error_set::error(vk::NotFound{})));
    }
    Task<std::expected<std::shared_ptr<varn_transport::RevisionProtocol>, TransportError>> revision_client(
        Id16) override {
        if (refuse_client) co_return std::unexpected(TransportError(varn_error_set::error(vk::Disconnected{})));
        co_return service;
    }
};

struct BranchRecordsTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    std::shared_ptr<RefusingStore> refusing = std::make_shared<RefusingStore>();
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<repository::RepositoryContext> writer;
    std::shared_ptr<repository::RepositoryContext> reader;  // same stores, no write access

    BranchRecordsTest() {
        auto stores = rt.run(repository::create_in_memory_stores(repository::StoreOpeners::local()));
        EXPECT_TRUE(stores && *stores);
        refusing->inner = MutableHandle::local((*stores)->second).store();
        writer = std::make_shared<repository::RepositoryContext>();
        writer->immutable = (*stores)->first;
        writer->mutable_store = MutableHandle(refusing);
        writer->repository_id = id16(0x5A);
        writer->write_token = std::make_shared<repository::WriteTokenSlot>();
        reader = std::make_shared<repository::RepositoryContext>(*writer);
        reader->write_token = nullptr;
    }
    void connect() {
        writer->remote = repository::Slot::settled(std::shared_ptr<repository::Connection>(connection));
        reader->remote = writer->remote;
    }

    template <class T>
    T run(Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    MutableValue raw(std::string_view item, const Id16& branch) {
        auto v = run(load_branch_record(writer, item, branch));
        return v ? *v : MutableValue{};
    }
    void put(std::string_view item, const Id16& branch, const Hash& value) {
        ASSERT_TRUE(run(store_branch_record(writer, item, branch, value.bytes)).has_value());
    }
    std::array<uint8_t, 64> node(const Hash& h) {
        auto r = run(immutable::read_fixed<64>(repository::read_options(*writer), writer->content_target(),
                                               varn_base::Address::from_hash(h)));
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::array<uint8_t, 64>{};
    }
    // A branch with a stored metadata record named `name`.
    Hash with_metadata(const Id16& id, std::string_view name) {
        MetadataBlob blob;
        BranchMetadata::populate(blob, id, name, "cat", "me", 7, {});
        auto h = run(store_branch_metadata(writer, std::move(blob), id));
        EXPECT_TRUE(h.has_value());
        return h ? *h : Hash{};
    }
};

bool has_context(const varn_error_set::ErrorValue& e, std::string_view message) {
    for (const auto& l : e.trace().locations())
        if (l.context_text() == message) return true;
    return false;
}

}  // namespace

// Keys are bit-exact: the expected hashes are b3sum over the concatenated
// inputs ("wyv", item name, repository id hex, branch id hex; or "wyv",
// "id", the lower-cased name).
TEST(BranchKeys, KeyTable) {
    const Id16 repo = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    Id16 branch;
    std::reverse_copy(repo.begin(), repo.end(), branch.begin());
    struct Case {
        std::string_view item;
        std::string_view hex;
        uint32_t kind;
    };
    const Case pairs[] = {
        {"branch-metadata", "e3770f08e9f7739c861ad9aea65f9a0c1bcf3a8664cdaf37c088ee25c082e359", 1},
        {"branch-head", "33fef86ada02f39d826c8621e01d3159413da1632a71c0283718db9bdffd053a", 3},
        {"branch-head-status", "4c175e7d3600725a09ff55df283866fabd7b88679e0497415819d9b9c5a65c1a", 0},
        {"branch-last-sync", "6529848b13371e6dae7cc578263bf1e09034baeddac687c5f6c4b043c545df4c", 0},
        {"Branch-Head", "110c9ddc9543e8a5689a571735cd6160af8811feace902a8bea23085670d04af", 0},
    };
    for (const auto& c : pairs) {
        const MutableItemKey key = record_key(c.item, repo, branch);
        EXPECT_EQ(key.hash, hex_hash(c.hex)) << c.item;
        EXPECT_EQ(key.kind, c.kind) << c.item;
    }
    // The same branch in another repository has other keys.
    EXPECT_NE(record_key(kBranchHead, id16(1), branch).hash, record_key(kBranchHead, repo, branch).hash);

    const Hash main = hex_hash("0e22f65a185c9edb29088b0f7918288921602cbf83aadc05322426c6ffdf6ee4");
    for (std::string_view name : {"Main", "main", "MAIN"}) {
        EXPECT_EQ(name_key(name).hash, main) << name;
        EXPECT_EQ(name_key(name).kind, 2u);
    }
    // A capital sigma ending a word becomes the final small sigma.
    EXPECT_EQ(name_key("ΟΔΟΣ").hash, hex_hash("657892164d3d9d09de3d856a8eff06558359737175a3ee79a276ae3be9485d8c"));
}

TEST_F(BranchRecordsTest, RecordsLoadStoreAndAbsence) {
    const Id16 b = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0xff};
    auto missing = run(load_branch_record(writer, kBranchHead, b));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<vk::BranchNotFound>());
    EXPECT_EQ(missing.error().to_string(), "branch not found: 0123456789abcdef00000000000000ff");

    put(kBranchHead, b, hash_fill(7));
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(7).bytes);
    // Other kinds of the same branch are other records.
    EXPECT_FALSE(run(load_branch_record(writer, kBranchHeadStatus, b)).has_value());

    // All zero reads as absent.
    put(kBranchHead, b, Hash{});
    EXPECT_TRUE(run(load_branch_record(writer, kBranchHead, b)).error().is<vk::BranchNotFound>());

    // Without write access nothing is written; the debug line is still there.
    put(kBranchHead, b, hash_fill(8));
    {
        log_capture::HostLogCapture log(2);
        auto refused = run(store_branch_record(reader, kBranchHead, b, hash_fill(9).bytes));
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().is<vk::WriteRequired>());
        EXPECT_EQ(log.count("Store branch-head = " + hash_fill(9).fmt_hex() + " for branch " +
                            varn_base::encode_hex(b) + " repository " + varn_base::encode_hex(writer->repository_id)),
                  1u);
    }
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(8).bytes);
    auto refused_name = run(store_branch_name_id(reader, "dev", b));
    EXPECT_TRUE(refused_name.error().is<vk::WriteRequired>());
    EXPECT_FALSE(run(resolve_branch_id(writer, "dev")).has_value());

    // A failing store keeps its kind and says what it was doing.
    refusing->refused.push_back(record_key(kBranchLastSync, writer->repository_id, b).hash);
    auto failed = run(store_branch_record(writer, kBranchLastSync, b, hash_fill(1).bytes));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<vk::Disconnected>());
    EXPECT_TRUE(has_context(failed.error(), "Failed to store data in mutable store"));
}

TEST_F(BranchRecordsTest, NameMappingIgnoresLetterCase) {
    const Id16 b = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    ASSERT_TRUE(run(store_branch_name_id(writer, "Main", b)).has_value());
    for (std::string_view name : {"main", "MAIN", "Main"}) EXPECT_EQ(run(resolve_branch_id(writer, name)).value(), b);
    // The stored value: the id, then 16 zero bytes.
    auto key = name_key("main");
    auto value = run(writer->mutable_store.load(writer->repository_id, key));
    ASSERT_TRUE(value.has_value());
    MutableValue expected{};
    std::copy(b.begin(), b.end(), expected.begin());
    EXPECT_EQ(*value, expected);

    auto missing = run(resolve_branch_id(writer, "Feature"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "branch not found: Feature");
}

namespace {
// One entry of a metadata record, built by hand.
void entry(std::vector<uint8_t>& out, std::string_view key, uint32_t type, std::span<const uint8_t> value) {
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    u32(uint32_t(key.size()));
    u32(uint32_t(value.size()));
    u32(type);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
}
std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::vector<uint8_t> header() { return {0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0}; }
}  // namespace

TEST(BranchMetadataRecord, PopulateByteImage) {
    const Id16 id = id16(0x42);
    const uint64_t created = 0x0102030405060708ull;
    const uint8_t created_le[] = {8, 7, 6, 5, 4, 3, 2, 1};
    const uint8_t zero[] = {0};
    std::vector<uint8_t> want = header();
    entry(want, "id", 255, id);
    entry(want, "name", 6, text_bytes("Feature"));
    entry(want, "category", 6, text_bytes(""));
    entry(want, "creator", 6, text_bytes("ana"));
    entry(want, "created", 5, created_le);
    entry(want, "protect", 2, zero);

    MetadataBlob plain;
    BranchMetadata::populate(plain, id, "Feature", "", "ana", created, {});
    EXPECT_EQ(std::vector<uint8_t>(plain.bytes().begin(), plain.bytes().end()), want);

    std::vector<BranchPoint> stack = {{hash_fill(0xA1).bytes, id16(0xB1)},
                                      {hash_fill(0xA2).bytes, id16(0xB2)},
                                      {hash_fill(0xA3).bytes, id16(0xB3)}};
    std::vector<uint8_t> points;
    for (const auto& p : stack) {
        points.insert(points.end(), p.signature.begin(), p.signature.end());
        points.insert(points.end(), p.branch.begin(), p.branch.end());
    }
    entry(want, "stack", 255, points);
    entry(want, "parent", 3, stack[0].branch);
    entry(want, "branch-point", 4, stack[0].signature);
    MetadataBlob with_stack;
    BranchMetadata::populate(with_stack, id, "Feature", "", "ana", created, stack);
    EXPECT_EQ(std::vector<uint8_t>(with_stack.bytes().begin(), with_stack.bytes().end()), want);

    EXPECT_EQ(BranchMetadata::name(with_stack.bytes()).value(), "Feature");
    EXPECT_EQ(BranchMetadata::category(with_stack.bytes()).value(), "");
    EXPECT_EQ(BranchMetadata::creator(with_stack.bytes()).value(), "ana");
    EXPECT_EQ(BranchMetadata::created(with_stack.bytes()), created);
    EXPECT_EQ(BranchMetadata::stack(with_stack.bytes()), stack);
    EXPECT_TRUE(BranchMetadata::stack(plain.bytes()).empty());
}

TEST(BranchMetadataRecord, PatchFillsOnlyWhatIsMissing) {
    MetadataBlob full;
    BranchMetadata::populate(full, id16(1), "n", "c", "me", 5, {});
    const std::vector<uint8_t> before(full.bytes().begin(), full.bytes().end());
    EXPECT_FALSE(BranchMetadata::patch(full, "other", "other", 9));
    EXPECT_EQ(std::vector<uint8_t>(full.bytes().begin(), full.bytes().end()), before);

    // No category, a creator that is not UTF-8, a 4-byte "created".
    std::vector<uint8_t> bytes = header();
    const uint8_t bad[] = {0xff, 0xfe};
    const uint8_t four[] = {1, 2, 3, 4};
    entry(bytes, "name", 6, text_bytes("n"));
    entry(bytes, "creator", 6, bad);
    entry(bytes, "created", 5, four);
    MetadataBlob partial(bytes);
    EXPECT_TRUE(BranchMetadata::patch(partial, "cat", "ana", 77));
    EXPECT_EQ(BranchMetadata::category(partial.bytes()).value(), "cat");
    EXPECT_EQ(BranchMetadata::creator(partial.bytes()).value(), "ana");
    EXPECT_EQ(BranchMetadata::created(partial.bytes()), 77u);

    std::vector<uint8_t> only_category = header();
    entry(only_category, "category", 6, bad);
    auto fails = BranchMetadata::category(only_category);
    ASSERT_FALSE(fails.has_value());
    EXPECT_TRUE(has_context(fails.error(), "reading branch category from metadata"));
    EXPECT_TRUE(has_context(fails.error(), "metadata type mismatch"));
    EXPECT_FALSE(BranchMetadata::name(only_category).has_value());
}

TEST(BranchMetadataRecord, StackFallsBackToParentAndBranchPoint) {
    const uint8_t short_point[] = {1, 2, 3};
    struct Case {
        const char* name;
        std::optional<Id16> parent;
        std::optional<std::vector<uint8_t>> point;
        std::vector<BranchPoint> want;
    };
    const Hash cc = hash_fill(0xCC);
    const std::vector<uint8_t> point32(cc.bytes.begin(), cc.bytes.end());
    const Case cases[] = {
        {"parent and point", id16(0x11), point32, {{hash_fill(0xCC).bytes, id16(0x11)}}},
        {"parent alone", id16(0x11), std::nullopt, {{Hash{}.bytes, id16(0x11)}}},
        {"short point", id16(0x11), std::vector<uint8_t>(short_point, short_point + 3), {{Hash{}.bytes, id16(0x11)}}},
        {"zero parent", Id16{}, point32, {}},
        {"nothing", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = header();
        entry(bytes, "name", 6, text_bytes("n"));
        if (c.parent) entry(bytes, "parent", 3, *c.parent);
        if (c.point) entry(bytes, "branch-point", 255, *c.point);
        EXPECT_EQ(BranchMetadata::stack(bytes), c.want) << c.name;
    }
}

TEST(BranchMetadataRecord, TolerantWalk) {
    // 20 bytes or fewer: nothing is read.
    {
        std::vector<uint8_t> bytes = header();
        bytes.resize(20, 0);
        BranchFields f;
        f.name = "kept";
        BranchMetadata::read_all(bytes, f);
        EXPECT_EQ(f.name, "kept");
    }
    const uint8_t four[] = {1, 0, 0, 0};
    std::vector<uint8_t> stack(100, 0);
    stack[0] = 0xAA;
    stack[48 + 32] = 0xBB;
    std::vector<uint8_t> bytes = header();
    entry(bytes, "name", 6, text_bytes("first"));
    entry(bytes, "created", 5, four);
    entry(bytes, "stack", 255, stack);
    const uint8_t bad[] = {'a', 0xff};
    entry(bytes, "category", 6, bad);
    entry(bytes, "name", 6, text_bytes("second"));  // the later value wins
    std::vector<uint8_t> truncated = bytes;
    entry(truncated, "creator", 6, text_bytes("never"));
    truncated.resize(truncated.size() - 1);  // runs past the end
    BranchFields f;
    BranchMetadata::read_all(truncated, f);
    EXPECT_EQ(f.name, "second");
    EXPECT_EQ(f.created, 0u);
    ASSERT_EQ(f.stack.size(), 2u);
    EXPECT_EQ(f.stack[0].signature[0], 0xAA);
    EXPECT_EQ(f.stack[1].branch[0], 0xBB);
    EXPECT_EQ(f.category, "a\xEF\xBF\xBD");
    EXPECT_EQ(f.creator, "");
}

TEST_F(BranchRecordsTest, LatestHistoryChains) {
    const Id16 b = id16(0x0B);
    const Hash A = hash_fill(0xAA), B = hash_fill(0xBB);
    const Hash h1 = hex_hash("f1d8e2ba94a23c68e71d287af8907d9eb4f63b7051b370af51bc770288cc9249");
    const Hash h2 = hex_hash("99557f39b1ef4428ff872cf2c0a0d7670642d3c1792182c13da179a654a3318a");
    const Hash h3 = hex_hash("286a5979853b41e00ed6268f6cd65c40975b218e00ddf5d542da62af0e0eb637");

    ASSERT_TRUE(run(store_branch_latest(writer, b, A, false)).has_value());
    EXPECT_EQ(raw(kBranchHeadHistory, b), h1.bytes);
    ASSERT_TRUE(run(store_branch_latest(writer, b, A, false)).has_value());  // same latest: no node
    EXPECT_EQ(raw(kBranchHeadHistory, b), h1.bytes);
    ASSERT_TRUE(run(store_branch_latest(writer, b, B, true)).has_value());
    EXPECT_EQ(raw(kBranchHeadHistory, b), h2.bytes);
    ASSERT_TRUE(run(store_branch_latest(writer, b, A, false)).has_value());
    EXPECT_EQ(raw(kBranchHeadHistory, b), h3.bytes);

    EXPECT_EQ(node(h3), encode_history_node(A, h2));
    EXPECT_EQ(node(h2), encode_history_node(B, h1));
    EXPECT_EQ(node(h1), encode_history_node(A, Hash{}));
    EXPECT_EQ(run(load_branch_latest(writer, b)).value(), A);

    // A zero latest leaves the history alone; the head reads as absent.
    ASSERT_TRUE(run(store_branch_latest(writer, b, Hash{}, false)).has_value());
    EXPECT_EQ(raw(kBranchHeadHistory, b), h3.bytes);
    auto gone = run(load_branch_latest(writer, b));
    EXPECT_TRUE(gone.error().is<vk::BranchNotFound>());
}

TEST_F(BranchRecordsTest, LatestStatusFollowsSynced) {
    const Id16 b = id16(0x0C);
    EXPECT_FALSE(run(load_branch_head_status(writer, b)).value());  // never written
    ASSERT_TRUE(run(store_branch_latest(writer, b, hash_fill(1), false)).has_value());
    EXPECT_TRUE(run(load_branch_head_status(writer, b)).value());
    EXPECT_EQ(raw(kBranchHeadStatus, b), hash_fill(1).bytes);
    ASSERT_TRUE(run(store_branch_latest(writer, b, hash_fill(2), true)).has_value());
    EXPECT_FALSE(run(load_branch_head_status(writer, b)).value());
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(2).bytes);

    // The zero branch id: nothing is looked up.
    EXPECT_TRUE(run(load_branch_latest(writer, Id16{})).value().is_zero());
    EXPECT_FALSE(run(load_branch_head_status(writer, Id16{})).value());

    // A failed status store is reported, after head and history are written.
    refusing->refused.push_back(record_key(kBranchHeadStatus, writer->repository_id, b).hash);
    auto failed = run(store_branch_latest(writer, b, hash_fill(3), false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<vk::Disconnected>());
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(3).bytes);
    EXPECT_EQ(std::memcmp(node(hash_of(raw(kBranchHeadHistory, b))).data(), hash_fill(3).bytes.data(), 32), 0);

    // Without write access: `WriteRequired` at the head, nothing written;
    // the last sync point says nothing.
    auto refused = run(store_branch_latest(reader, b, hash_fill(4), false));
    EXPECT_TRUE(refused.error().is<vk::WriteRequired>());
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(3).bytes);
    EXPECT_TRUE(rt.run(store_branch_last_sync(reader, b, hash_fill(4))).has_value());
    EXPECT_EQ(raw(kBranchLastSync, b), MutableValue{});
    EXPECT_TRUE(rt.run(store_branch_last_sync(writer, b, hash_fill(4))).has_value());
    EXPECT_EQ(raw(kBranchLastSync, b), hash_fill(4).bytes);
}

TEST_F(BranchRecordsTest, LatestOfABranchWithoutHead) {
    const Id16 b = id16(0x0D);
    auto missing = run(load_branch_latest(writer, b));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "branch not found: " + varn_base::encode_hex(b));
    with_metadata(b, "d");
    EXPECT_TRUE(run(load_branch_latest(writer, b)).value().is_zero());
}

namespace {
varn_transport::RemoteBranch remote_branch(const Id16& id, std::string name, const Hash& latest, const Hash& metadata) {
    varn_transport::RemoteBranch b;
    b.id = id;
    b.name = std::move(name);
    b.latest = latest;
    b.metadata = metadata;
    return b;
}
std::string upper_hex(const Id16& id) {
    std::string s = varn_base::encode_hex(id);
    for (size_t i = 0; i < s.size(); i += 2) s[i] = char(std::toupper(static_cast<unsigned char>(s[i])));
    return s;
}
}  // namespace

TEST_F(BranchRecordsTest, BranchInfoByMode) {
    connect();
    const Id16 L = {0x11, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xcd};
    const Id16 R = id16(0x21);
    const Hash local_meta = with_metadata(L, "Local");
    ASSERT_TRUE(run(store_branch_name_id(writer, "Local", L)).has_value());
    put(kBranchHead, L, hash_fill(0x41));
    connection->service->add(remote_branch(R, "Remote", hash_fill(0x31), hash_fill(0x32)));

    struct Case {
        const char* name;
        std::string text;
        LookupMode mode;
        BranchInfoRecord want;
    };
    const Case cases[] = {
        {"local by name", "Local", LookupMode::Local, {true, false, L, hash_fill(0x41), local_meta}},
        {"local, other case", "lOCAL", LookupMode::Local, {true, false, L, hash_fill(0x41), local_meta}},
        {"local, mixed-case hex", upper_hex(L), LookupMode::Local, {true, false, L, hash_fill(0x41), local_meta}},
        {"remote by name", "Remote", LookupMode::Remote, {false, false, R, hash_fill(0x31), hash_fill(0x32)}},
        {"both flags run remote", "Remote", lookup_mode(true, true), {false, false, R, hash_fill(0x31), hash_fill(0x32)}},
        {"default, local", "Local", LookupMode::Default, {true, false, L, hash_fill(0x41), local_meta}},
        // Resolved on the remote by name and kept locally; no local head yet.
        {"default, remote", "Remote", LookupMode::Default, {true, false, R, Hash{}, hash_fill(0x32)}},
    };
    for (const auto& c : cases) {
        auto got = run(load_branch_info(writer, c.text, c.mode));
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // The remote name lookup wrote the mapping and the metadata record.
    EXPECT_EQ(run(resolve_branch_id(writer, "remote")).value(), R);
    EXPECT_EQ(raw(kBranchMetadata, R), hash_fill(0x32).bytes);

    // A hex text is sent by id in remote mode.
    connection->service->clear_calls();
    EXPECT_EQ(run(load_branch_info(writer, upper_hex(R), LookupMode::Remote)).value().id, R);
    auto calls = connection->service->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, R);

    // 32 zeros is the zero id; locally it has no metadata.
    auto zeros = run(load_branch_info(writer, std::string(32, '0'), LookupMode::Local));
    ASSERT_FALSE(zeros.has_value());
    EXPECT_EQ(zeros.error().to_string().find("branch not found: " + std::string(32, '0')) != std::string::npos, true);
    EXPECT_TRUE(has_context(zeros.error(), "loading branch metadata locally"));

    // Remote failures: unknown is `BranchNotFound` with the text, the rest
    // wrapped.
    auto unknown = run(load_branch_info(writer, "Nowhere", LookupMode::Remote));
    EXPECT_EQ(unknown.error().to_string(), "branch not found: Nowhere");
    connection->service->script(FakeRevisionService::Answer::Disconnected);
    auto down = run(load_branch_info(writer, "Remote", LookupMode::Remote));
    EXPECT_TRUE(down.error().is<vk::Internal>());
    EXPECT_TRUE(has_context(down.error(), "Failed to get information from remote"));
    writer->remote = repository::Slot::no_remote();
    EXPECT_EQ(run(load_branch_info(writer, "Remote", LookupMode::Remote)).error().to_string(),
              "branch not found: Remote");
}

TEST_F(BranchRecordsTest, BranchInfoPlaceholderAndArchived) {
    connect();
    const Id16 X = id16(0x71);
    // Mapped locally, no metadata anywhere, the remote down: a placeholder.
    ASSERT_TRUE(run(store_branch_name_id(writer, "Ghost", X)).has_value());
    connection->service->script(FakeRevisionService::Answer::Disconnected);
    EXPECT_EQ(run(load_branch_info(writer, "Ghost", LookupMode::Default)).value(),
              (BranchInfoRecord{false, false, X, Hash{}, Hash{}}));

    // The name moved to another branch: the old one is archived.
    const Id16 old_id = id16(0x72), new_id = id16(0x73);
    const Hash meta = with_metadata(old_id, "Moved");
    ASSERT_TRUE(run(store_branch_name_id(writer, "Moved", new_id)).has_value());
    for (LookupMode mode : {LookupMode::Local, LookupMode::Default}) {
        auto got = run(load_branch_info(writer, varn_base::encode_hex(old_id), mode));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->archived);
        EXPECT_EQ(got->metadata, meta);
    }
    // Looked up by its exact stored name locally, it is not archived
    // (that name leads to the new branch, which has no metadata: the new id
    // is what the lookup reaches).
    EXPECT_FALSE(run(is_branch_archived(writer, meta, std::string("Moved"), old_id)));
    EXPECT_TRUE(run(is_branch_archived(writer, meta, std::string("moved"), old_id)));
}

TEST_F(BranchRecordsTest, ResolveBranchFourWays) {
    connect();
    const Id16 R = id16(0x21);
    connection->service->add(remote_branch(R, "Remote", hash_fill(0x31), hash_fill(0x32)));

    // 1. A non-zero hex id: nothing asked, nothing written.
    const Id16 hex_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(run(resolve_branch(writer, "00112233445566778899AABBCCDDEEFF")).value(), hex_id);
    EXPECT_TRUE(connection->service->calls().empty());

    // 3. The remote, without write access: the id, nothing kept.
    EXPECT_EQ(run(resolve_branch(reader, "Remote")).value(), R);
    EXPECT_FALSE(run(resolve_branch_id(writer, "Remote")).has_value());
    // With write access the mapping and the metadata record are kept ...
    EXPECT_EQ(run(resolve_branch(writer, "Remote")).value(), R);
    EXPECT_EQ(raw(kBranchMetadata, R), hash_fill(0x32).bytes);
    // 2. ... so the next lookup (any case) stops at the local mapping.
    connection->service->clear_calls();
    EXPECT_EQ(run(resolve_branch(writer, "REMOTE")).value(), R);
    EXPECT_TRUE(connection->service->calls().empty());

    // 4. The derived id, case-sensitive: it needs a latest.
    const Id16 derived = varn_storage::derive_id16(std::string_view("Main"));
    ASSERT_NE(derived, varn_storage::derive_id16(std::string_view("main")));
    put(kBranchHead, derived, hash_fill(0x51));
    EXPECT_EQ(run(resolve_branch(reader, "main")).error().to_string(), "branch not found: main");
    EXPECT_EQ(run(resolve_branch(reader, "Main")).value(), derived);  // refused write-back ignored
    EXPECT_EQ(run(resolve_branch(writer, "Main")).value(), derived);
    EXPECT_EQ(run(resolve_branch_id(writer, "main")).value(), derived);

    // A zero-id answer counts as none; 32 zeros is a name.
    connection->service->add(remote_branch(id16(0x22), "Zeroed", hash_fill(1), hash_fill(2)));
    connection->service->script(FakeRevisionService::Answer::ZeroId);
    EXPECT_EQ(run(resolve_branch(writer, "Zeroed")).error().to_string(), "branch not found: Zeroed");
    connection->service->clear_calls();
    EXPECT_FALSE(run(resolve_branch(writer, std::string(32, '0'))).has_value());
    // Asked by name first (then the derived id's metadata, by id).
    ASSERT_FALSE(connection->service->calls().empty());
    EXPECT_EQ(connection->service->calls()[0].name, std::string(32, '0'));
    EXPECT_FALSE(connection->service->calls()[0].id.has_value());
}

TEST_F(BranchRecordsTest, RemoteBranchQueries) {
    connect();
    const Id16 R = id16(0x21), U = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0xff};
    connection->service->add(remote_branch(R, "Remote", hash_fill(0x31), hash_fill(0x32)));
    auto conn = std::shared_ptr<repository::Connection>(connection);

    // An answer with a zero id carries the asked id.
    connection->service->script(FakeRevisionService::Answer::ZeroId);
    EXPECT_EQ(run(remote_branch_info(conn, writer->repository_id, R)).value(),
              (BranchInfoRecord{false, false, R, hash_fill(0x31), hash_fill(0x32)}));
    auto unknown = run(remote_branch_info(conn, writer->repository_id, U));
    EXPECT_EQ(unknown.error().to_string(), "branch not found: 0123456789abcdef00000000000000ff");
    connection->service->script(FakeRevisionService::Answer::Disconnected);
    auto down = run(remote_branch_info(conn, writer->repository_id, R));
    EXPECT_TRUE(down.error().is<vk::Disconnected>());
    EXPECT_TRUE(has_context(down.error(), "Failed to get information from remote"));
    connection->refuse_client = true;
    auto no_client = run(remote_branch_info(conn, writer->repository_id, R));
    EXPECT_TRUE(has_context(no_client.error(), "Failed to connect to remote revision service"));
    connection->refuse_client = false;

    // The remote latest: any failure is the branch missing by id.
    EXPECT_EQ(run(load_remote_branch_latest(conn, writer->repository_id, R)).value(), hash_fill(0x31));
    connection->service->script(FakeRevisionService::Answer::Disconnected);
    EXPECT_EQ(run(load_remote_branch_latest(conn, writer->repository_id, R)).error().to_string(),
              "branch not found: " + varn_base::encode_hex(R));

    // Metadata from the remote only when its hash is not zero; else the
    // local failure. Nothing is kept locally.
    EXPECT_EQ(run(load_branch_metadata(writer, R)).value(), hash_fill(0x32));
    EXPECT_FALSE(run(has_branch_metadata(writer, R)));
    connection->service->add(remote_branch(U, "Empty", hash_fill(1), Hash{}));
    EXPECT_EQ(run(load_branch_metadata(writer, U)).error().to_string(),
              "branch not found: 0123456789abcdef00000000000000ff");
}

TEST_F(BranchRecordsTest, MetadataReadRefreshAndSummary) {
    connect();
    const Id16 parent = id16(0x61), child = id16(0x62);
    // A record that only the remote names.
    MetadataBlob blob;
    BranchMetadata::populate(blob, child, "Child", "c", "me", 11, std::vector<BranchPoint>{{hash_fill(0x9).bytes, parent}});
    auto written = run(metadata::write_metadata(blob.bytes(), writer->content_target(), repository::write_options(*writer)));
    ASSERT_TRUE(written.has_value());
    connection->service->add(remote_branch(child, "Child", hash_fill(0x33), *written));

    auto read = run(read_branch_metadata(writer, child));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(run(has_branch_metadata(writer, child)));
    auto refreshed = run(refresh_branch_metadata(writer, child));
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(BranchMetadata::name(refreshed->bytes()).value(), "Child");
    EXPECT_TRUE(run(has_branch_metadata(writer, child)));

    // The summary: a "parent" without "stack" gives one point.
    std::vector<uint8_t> bytes = header();
    entry(bytes, "name", 6, text_bytes("Child"));
    entry(bytes, "parent", 3, parent);
    entry(bytes, "branch-point", 4, hash_fill(0x9).bytes);
    auto summary = run(walk_branch_metadata(writer, MetadataBlob(bytes), child));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->name, "Child");
    EXPECT_EQ(summary->stack, (std::vector<BranchPoint>{{hash_fill(0x9).bytes, parent}}));
    EXPECT_TRUE(summary->latest.is_zero());
    EXPECT_FALSE(run(walk_branch_metadata(writer, MetadataBlob(bytes), id16(0x63))).has_value());
}

TEST_F(BranchRecordsTest, ClonedBranchRecords) {
    const Id16 b = id16(0x81);
    ASSERT_TRUE(run(create_local_branch(writer, "Cloned", b, hash_fill(0x82), hash_fill(0x83))).has_value());
    EXPECT_EQ(raw(kBranchMetadata, b), hash_fill(0x82).bytes);
    EXPECT_EQ(run(resolve_branch_id(writer, "CLONED")).value(), b);
    EXPECT_EQ(raw(kBranchHead, b), hash_fill(0x83).bytes);
    EXPECT_FALSE(run(load_branch_head_status(writer, b)).value());
    EXPECT_EQ(raw(kBranchLastSync, b), hash_fill(0x83).bytes);

    // Known metadata: no new metadata or name record.
    const Id16 known = id16(0x84);
    put(kBranchMetadata, known, hash_fill(0x85));
    ASSERT_TRUE(run(create_local_branch(writer, "Known", known, hash_fill(0x86), Hash{})).has_value());
    EXPECT_EQ(raw(kBranchMetadata, known), hash_fill(0x85).bytes);
    EXPECT_FALSE(run(resolve_branch_id(writer, "Known")).has_value());
    EXPECT_EQ(raw(kBranchHead, known), MutableValue{});

    auto refused = run(create_local_branch(reader, "Other", id16(0x87), hash_fill(1), hash_fill(2)));
    EXPECT_TRUE(refused.error().is<vk::WriteRequired>());
    EXPECT_TRUE(has_context(refused.error(), "Failed to create local branch"));
}
