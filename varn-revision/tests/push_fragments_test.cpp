// The fragments a push must upload: two stored states that differ in a few
// files give exactly the new pieces (checked against the stores' own
// contents), expansion of untrusted lists, name block reads of every block
// layout, and the metadata blob task.
#include "varn_revision/state/push_fragments.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "state_tree_fixture.hpp"
#include "varn_revision/branch/records.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/repository/stores.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/write.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::state;
using namespace state_fixture;
using push::AddressList;
using varn_base::Bytes;

namespace {

using varn_testing::random_bytes;

struct PushTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    MemoryStore pieces;  // what the state reader sees
    varn_storage::write::Store store = varn_testing::memory_immutable_store();
    varn_storage::write::Partition partition{3};
    // Every piece the states wrote, as single fragments in the real store.
    void mirror(const MemoryStore& from, uint32_t flags = 0) {
        for (const auto& [a, bytes] : from.content) {
            pieces.put_at(a.hash, bytes);
            EXPECT_TRUE(store.store()->put(partition, a,
                                           varn::Fragment{flags, uint32_t(bytes.size()), uint64_t(bytes.size())},
                                           Bytes::copy_of(bytes), false));
        }
    }
    // Content written through the write path; its address and every
    // fragment storing it.
    std::pair<Address, std::set<Address>> write(const std::vector<uint8_t>& bytes, uint64_t fixed) {
        varn_storage::write::WriteOptions o;
        o.fixed_chunk_size = fixed;
        auto w = rt.run(varn_storage::write::write_buffer(o, store, Bytes::copy_of(bytes), partition, {}, nullptr,
                                                          nullptr, std::nullopt));
        EXPECT_TRUE(w && *w);
        const Address top = (*w)->address;
        std::set<Address> all{top};
        auto got = store.store()->get(partition, top, varn_storage::local::MatchFull);
        if (got && (got->first.flags & 1)) {
            varn_storage::FragmentListView view(got->second.span());
            for (size_t i = 0; i < view.size(); ++i) all.insert(Address::from_hash(view.hash(i)));
        }
        return {top, all};
    }
    // With `branch`: the working copy is on a branch whose metadata record
    // has that hash.
    push::PushSourceHandle source(std::optional<Hash> branch = {}) {
        auto context = std::make_shared<repository::RepositoryContext>();
        context->immutable = store;
        context->repository_id = partition;
        auto stores = rt.run(repository::create_in_memory_stores(repository::StoreOpeners::local()));
        EXPECT_TRUE(stores && *stores);
        context->mutable_store = MutableHandle::local((*stores)->second);
        context->instance_id.bytes = id16(0x22);
        if (branch) {
            const Id16 on = id16(0x44);
            MutableValue anchor_branch{};
            std::copy(on.begin(), on.end(), anchor_branch.begin());
            auto key = state::instance_item_key(state::kAnchorCurrentBranch, context->instance_id.bytes);
            EXPECT_TRUE(rt.run(context->mutable_store.store(partition, key, anchor_branch)).has_value());
            auto record = branch::record_key(branch::kBranchMetadata, partition, on);
            EXPECT_TRUE(rt.run(context->mutable_store.store(partition, record, branch->bytes)).has_value());
        }
        return std::make_shared<push::PushSource>(push::PushSource{state_fixture::repository(pieces), context});
    }
    template <class T>
    T run(varn_base::Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    Address put_list(const std::vector<varn_storage::FragmentListEntry>& entries) {
        auto payload = varn_storage::encode_list(entries);
        const Address a = Address::from_hash(Hash::of(std::span<const uint8_t>(payload)));
        const varn::Fragment f{1, uint32_t(payload.size()), 1'000'000};
        auto put = store.store()->put(partition, a, f, Bytes::from_vector(std::move(payload)), false);
        if (!put) ADD_FAILURE() << put.error().to_string() << " | " << put.error().debug_string();
        return a;
    }
};

std::set<Address> keys(const MemoryStore& s) {
    std::set<Address> out;
    for (const auto& [a, _] : s.content) out.insert(a);
    return out;
}

}  // namespace

TEST_F(PushTest, TwoStatesGiveExactlyTheNewFragments) {
    auto [x, x_all] = write(random_bytes(1000, 1), 0);
    auto [y, y_all] = write(random_bytes(2000, 2), 0);
    auto [y2, y2_all] = write(random_bytes(2000, 3), 0);
    auto [z, z_all] = write(random_bytes(600'000, 4), 100'000);  // a list and its chunks
    auto [branch, branch_all] = write(random_bytes(100, 5), 0);
    ASSERT_EQ(z_all.size(), 7u);

    TreeBuilder before;
    uint32_t a = before.dir(0, "a");
    before[before.file(a, "x")].address = x;
    before[before.file(0, "y")].address = y;
    before[before.dir(0, "same")].address = Address::from_hash(Hash::of(std::string_view("same")));
    MemoryStore from_pieces;
    const Hash from_sig = before.store(from_pieces);

    TreeBuilder after;
    a = after.dir(0, "a");
    after[a].address = Address::from_hash(Hash::of(std::string_view("a, changed")));
    after[after.file(a, "x")].address = x;
    after[after.file(a, "z")].address = z;
    after[after.file(0, "y")].address = y2;
    after[after.dir(0, "same")].address = Address::from_hash(Hash::of(std::string_view("same")));
    MemoryStore to_pieces;
    const Hash to_sig = after.store(to_pieces);

    mirror(from_pieces);
    mirror(to_pieces);
    std::set<Address> expected;
    for (const Address& k : keys(to_pieces))
        if (!from_pieces.content.contains(k)) expected.insert(k);
    ASSERT_GE(expected.size(), 4u);  // state record, tree, block list, block, names
    expected.insert(z_all.begin(), z_all.end());
    expected.insert(y2_all.begin(), y2_all.end());
    expected.insert(branch);

    auto result =
        run(push::collect_new_fragments(source(branch.hash), load(pieces, from_sig), load(pieces, to_sig), false));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(std::is_sorted(result->begin(), result->end()));
    EXPECT_EQ(std::set<Address>(result->begin(), result->end()).size(), result->size());
    EXPECT_EQ(std::set<Address>(result->begin(), result->end()), expected);

    // Identical states: only the branch record remains; without a branch
    // record, nothing.
    auto same =
        run(push::collect_new_fragments(source(branch.hash), load(pieces, to_sig), load(pieces, to_sig), false));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, AddressList{branch});
    auto none = run(push::collect_new_fragments(source(), load(pieces, to_sig), load(pieces, to_sig), false));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(PushTest, ExpansionFollowsSoundListsOnly) {
    auto [content, all] = write(random_bytes(600'000, 6), 100'000);
    auto expand = [&](const Address& a) {
        auto r = run(push::fragment_expansion_task(a, source(), false));
        EXPECT_TRUE(r);
        std::set<Address> out;
        if (r && *r) out.insert((*r)->begin(), (*r)->end());
        return out;
    };
    EXPECT_EQ(expand(content), all);
    // Not held: the address alone.
    const Address absent = Address::from_hash(Hash::of(std::string_view("absent")));
    EXPECT_EQ(expand(absent), std::set<Address>{absent});
    // Offsets that do not increase: the list is listed, not followed.
    const Hash c0 = Hash::of(std::string_view("c0")), c1 = Hash::of(std::string_view("c1"));
    const Address falling = put_list({{c0, 100}, {c1, 50}});
    EXPECT_EQ(expand(falling), std::set<Address>{falling});
    // A chain of lists deeper than the limit stops there.
    Address deep = put_list({{c0, 0}});
    std::set<Address> chain{deep};
    for (int i = 0; i < 30; ++i) {
        deep = put_list({{deep.hash, 0}});
        chain.insert(deep);
    }
    const auto got = expand(deep);
    EXPECT_EQ(got.size(), push::kMaxExpansionDepth + 1);
    for (const Address& a : got) EXPECT_TRUE(chain.contains(a));
    // A list of 100 bytes has two entries; the tail is ignored.
    const std::vector<varn_storage::FragmentListEntry> two{{c0, 0}, {c1, 10}};
    auto payload = varn_storage::encode_list(two);
    payload.resize(100);
    const Address odd = Address::from_hash(Hash::of(std::span<const uint8_t>(payload)));
    ASSERT_TRUE(store.store()->put(partition, odd, varn::Fragment{1, 100, 20}, Bytes::copy_of(payload), false));
    EXPECT_EQ(expand(odd), (std::set<Address>{odd, Address::from_hash(c0), Address::from_hash(c1)}));
}

TEST_F(PushTest, SkipRemoteKnownLeavesOutWhatTheServerHas) {
    const std::vector<uint8_t> bytes = random_bytes(500, 7);
    const Address a = Address::from_hash(Hash::of(std::span<const uint8_t>(bytes)));
    ASSERT_TRUE(store.store()->put(partition, a, varn::Fragment{0x40000, 500, 500}, Bytes::copy_of(bytes), false));
    auto skipped = run(push::fragment_expansion_task(a, source(), true));
    ASSERT_TRUE(skipped);
    auto listed = run(push::fragment_expansion_task(a, source(), false));
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ(**listed, AddressList{a});
    EXPECT_FALSE(skipped->has_value());  // held with a full match as received from the remote
}

TEST_F(PushTest, NameBlockAddressOfEveryBlockLayout) {
    auto repo = state_fixture::repository(pieces);
    std::vector<uint8_t> current(node::NodeBlockData::kSize, 0);
    const Hash names = Hash::of(std::string_view("names"));
    std::copy(names.bytes.begin(), names.bytes.end(), current.begin() + 32);
    struct Case {
        std::vector<uint8_t> bytes;
        Hash expected;
    };
    for (const Case& c : {Case{current, names}, Case{std::vector<uint8_t>(65'440, 1), Hash{}},
                          Case{std::vector<uint8_t>(45'184, 1), Hash{}}}) {
        const Hash h = pieces.put(c.bytes);
        auto got = push::read_name_block_address(repo, Address::from_hash(h));
        ASSERT_TRUE(got) << c.bytes.size();
        EXPECT_EQ(*got, c.expected) << c.bytes.size();
    }
    const Hash other = pieces.put(std::vector<uint8_t>(1000, 2));
    auto bad = push::read_name_block_address(repo, Address::from_hash(other));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("Failed to deserialize node block"), std::string::npos);

    // The collector fails on such a block, after the others.
    auto collected = run(push::collect_name_block_fragments(
        source(), {Address::from_hash(pieces.put(current)), Address::from_hash(other)}, false));
    EXPECT_FALSE(collected);
}

TEST_F(PushTest, MetadataBlobTaskListsChangedRecordsOfLiveSlots) {
    auto [blob, blob_all] = write(random_bytes(700, 8), 0);
    MetadataBlob good = MetadataBlob::new_64k_buffer();
    good.set_address("blob", blob);
    good.set_address("none", Address{});  // a zero address is ignored
    const Hash good_hash = pieces.put(good.bytes());
    MetadataBlob other = MetadataBlob::new_64k_buffer();
    other.set_bytes("text", std::string_view("x"));
    const Hash other_hash = pieces.put(other.bytes());
    MetadataBlob bad = MetadataBlob::new_64k_buffer();
    bad.set("blob", std::vector<uint8_t>(10, 1), MetadataType::Address);
    const Hash bad_hash = pieces.put(bad.bytes());
    // The records are not in the fragment store: each is listed itself.

    TreeBuilder t;  // slots 0..2 used
    t.file(0, "f");
    t.file(0, "g");
    MemoryStore state_pieces;
    const Hash sig = t.store(state_pieces);
    for (const auto& [a, bytes] : state_pieces.content) pieces.put_at(a.hash, bytes);

    auto block_with = [&](std::initializer_list<std::pair<size_t, Hash>> entries) {
        std::vector<uint8_t> b(FileMetadataBlock::kSize, 0);
        for (auto [slot, h] : entries)
            std::copy(h.bytes.begin(), h.bytes.end(), b.begin() + FileMetadataBlock::kHeaderSize + 128 * slot);
        return Address::from_hash(pieces.put(b));
    };
    // Slot 1 changed, slot 2 as before, slot 7 beyond the used count.
    const Address base = block_with({{2, other_hash}});
    const Address to = block_with({{1, good_hash}, {2, other_hash}, {7, other_hash}});
    auto r = run(push::file_metadata_blob_task(source(), load(pieces, sig), 0, to, base, false));
    ASSERT_TRUE(r) << r.error().to_string();
    std::set<Address> expected{Address::from_hash(good_hash)};
    expected.insert(blob_all.begin(), blob_all.end());
    EXPECT_EQ(std::set<Address>(r->begin(), r->end()), expected);
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));

    // Without a base block every live entry counts.
    auto all = run(push::file_metadata_blob_task(source(), load(pieces, sig), 0, to, std::nullopt, false));
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::find(all->begin(), all->end(), Address::from_hash(other_hash)) != all->end());

    const Address broken = block_with({{1, bad_hash}});
    auto refused = run(push::file_metadata_blob_task(source(), load(pieces, sig), 0, broken, base, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid metadata address");
}

TEST(PushDifference, SortedDifferenceKeepsTheNewOnes) {
    auto a = [](uint8_t b) {
        Hash h;
        h.bytes[0] = b;
        return Address::from_hash(h);
    };
    EXPECT_EQ(push::sorted_difference({a(1), a(3), a(5)}, {a(1), a(2), a(5), a(6)}), (AddressList{a(2), a(6)}));
    EXPECT_EQ(push::sorted_difference({}, {a(1), a(2)}), (AddressList{a(1), a(2)}));
    EXPECT_EQ(push::sorted_difference({a(1), a(2)}, {}), AddressList{});
    EXPECT_EQ(push::sorted_difference({a(9)}, {a(1), a(2)}), (AddressList{a(1), a(2)}));
}
