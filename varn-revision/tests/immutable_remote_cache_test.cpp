// Caching a state's content from the remote into the local store: only what
// is missing is fetched, fragment lists are followed with their context, and
// nothing that goes wrong on the way is reported.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"
#include "varn_revision/immutable/remote_cache.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_testing/fake_remote.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
using varn_base::AddressContext;
using varn_base::Bytes;
namespace local = varn_storage::local;
using immutable::RemoteCacheCounts;
using immutable::RemoteCacheTarget;

namespace {

struct Harness {
    varn_testing::TestRuntime rt;
    std::shared_ptr<varn_testing::FakeRemote> remote = std::make_shared<varn_testing::FakeRemote>();
    local::ImmutableStoreInterface store{nullptr};
    bool reachable = true;

    Harness() {
        local::ImmutableStoreOptions o;
        o.delayed_write_back = false;
        o.env = varn_testing::env_of({});
        auto s = local::LocalImmutableStore::open(std::move(o));
        EXPECT_TRUE(s.has_value());
        store = local::ImmutableStoreInterface(*s);
    }

    static varn_base::Task<std::optional<varn_storage::write::Remote>> connect_to(
        std::shared_ptr<varn_testing::FakeRemote> remote, bool reachable) {
        if (!reachable) co_return std::nullopt;
        co_return remote;
    }
    RemoteCacheTarget target() {
        RemoteCacheTarget t{store, {}, {}};
        t.partition[0] = 4;
        t.connect = [r = remote, ok = reachable] { return connect_to(r, ok); };
        return t;
    }

    // A leaf fragment on the remote; its address is its content's hash.
    Address on_remote(std::string_view content, AddressContext context = {}) {
        std::vector<uint8_t> bytes(content.begin(), content.end());
        Address a{Hash::of(bytes), context};
        varn_storage::Fragment f{0, uint32_t(bytes.size()), bytes.size()};
        EXPECT_TRUE(rt.run(remote->put(a, f, Bytes::from_vector(std::move(bytes))))->has_value());
        return a;
    }
    Address list_on_remote(std::span<const Address> members, AddressContext context) {
        std::vector<varn_storage::FragmentListEntry> entries;
        for (const auto& m : members) entries.push_back({m.hash, 0});
        auto bytes = varn_storage::encode_list(entries);
        Address a{Hash::of(bytes), context};
        varn_storage::Fragment f{varn_storage::FRAGMENT_FLAG_LIST, uint32_t(bytes.size()), 100};
        EXPECT_TRUE(rt.run(remote->put(a, f, Bytes::from_vector(std::move(bytes))))->has_value());
        return a;
    }
    bool local_has(const Address& a) {
        auto q = rt.run(store.query(target().partition, a, local::MatchFull));
        return q->has_value() && **q != local::MatchNone;
    }
    void put_local(const Address& a) {
        auto got = remote->find(a);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(rt.run(store.put(target().partition, a, got->fragment, got->payload, false))->has_value());
    }
};

}  // namespace

TEST(RemoteCache, FetchesWhatIsMissingAndFollowsLists) {
    Harness s;
    AddressContext ctx;
    ctx.bytes = id16(5);
    const Address kept = s.on_remote("member already local", ctx);
    const Address member = s.on_remote("member to fetch", ctx);
    const Address members[] = {kept, member};
    const Address list = s.list_on_remote(members, ctx);
    const Address leaf = s.on_remote("a root leaf");
    s.put_local(kept);

    // Repeats and the zero address are looked at once and not at all.
    auto counts = s.rt.run(immutable::cache_addresses({Address{}, leaf, list, leaf}, s.target()));
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, (RemoteCacheCounts{3, 4}));  // leaf, list, member of 2 + 2 examined
    EXPECT_TRUE(s.local_has(leaf));
    EXPECT_TRUE(s.local_has(list));
    EXPECT_TRUE(s.local_has(member));  // under the list's context
    EXPECT_EQ(s.remote->gets(), 3u);

    // A second run finds everything local.
    auto again = s.rt.run(immutable::cache_addresses({leaf, list}, s.target()));
    EXPECT_EQ(*again, (RemoteCacheCounts{0, 2}));
}

TEST(RemoteCache, FailuresAreSkipped) {
    Harness s;
    const Address a = s.on_remote("first"), b = s.on_remote("second");
    s.reachable = false;
    auto unreachable = s.rt.run(immutable::cache_addresses({a, b}, s.target()));
    EXPECT_EQ(*unreachable, (RemoteCacheCounts{0, 0}));
    EXPECT_FALSE(s.local_has(a));

    s.reachable = true;
    s.remote->script(varn_testing::FakeRemote::Refusal::Disconnected);
    auto partial = s.rt.run(immutable::cache_addresses({a, b}, s.target()));
    EXPECT_EQ(*partial, (RemoteCacheCounts{2, 2}));  // requests are counted, not stores
    EXPECT_NE(s.local_has(a), s.local_has(b));
}

TEST(RemoteCache, AStateCachesItsFiveRoots) {
    Harness s;
    MemoryStore local_pieces;  // what the state reads its records from
    const Address nodes = s.on_remote("node block list"), meta = s.on_remote("metadata"),
                  links = s.on_remote("link list"), delta = s.on_remote("delta block"),
                  files = s.on_remote("file metadata block list");
    s.on_remote("legacy name table");  // not a root

    auto tree = state::TreeRecord::empty_tree();
    tree.set_node_block_list_hash(nodes.hash);
    tree.set_file_metadata_block_list_hash(files.hash);
    tree.set_delta_block(delta.hash, 1);
    state::StateHeader h;
    h.set_tree_address(local_pieces.put(tree.bytes));
    h.set_metadata_address(meta.hash);
    h.set_link_list_hash(links.hash);
    auto st = load(local_pieces, local_pieces.put(state::encode_state_header(h).bytes));

    auto counts = s.rt.run(immutable::cache_from_remote(st, local_pieces.reader(), s.target()));
    ASSERT_TRUE(counts->has_value()) << (*counts).error().to_string();
    EXPECT_EQ(**counts, (RemoteCacheCounts{5, 5}));
    for (const Address& a : {nodes, meta, links, delta, files}) EXPECT_TRUE(s.local_has(a));

    auto empty = s.rt.run(immutable::cache_from_remote(state::State::empty(), local_pieces.reader(), s.target()));
    EXPECT_EQ(**empty, (RemoteCacheCounts{0, 0}));

    state::StateHeader broken;
    broken.set_tree_address(Hash::of("no tree"));
    auto unreadable = load(local_pieces, local_pieces.put(state::encode_state_header(broken).bytes));
    auto failed = s.rt.run(immutable::cache_from_remote(unreadable, local_pieces.reader(), s.target()));
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().trace().locations().back().context_text(), "Failed to deserialize tree");
}
