// The in-memory state over an in-memory store: pieces read on first use and
// kept, the empty forms of absent pieces, blocks shared between callers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/state.hpp"

using namespace varn_revision;
using varn_base::Address;
using varn_base::Hash;
namespace kind = varn_error_set::kind;

namespace {

struct MemoryStore {
    std::map<Address, std::vector<uint8_t>> content;
    mutable std::mutex mu;
    std::atomic<int> reads{0};

    Hash put(std::span<const uint8_t> bytes) {
        Hash h = Hash::of(bytes);
        std::lock_guard lk(mu);
        content[Address::from_hash(h)].assign(bytes.begin(), bytes.end());
        return h;
    }
    immutable::ContentReader reader() {
        return [this](const Address& a, uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
            ++reads;
            std::lock_guard lk(mu);
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(kind::AddressNotFound{a});
            if (it->second.size() > max) return varn_error_set::fail(kind::Oversized{"too large"});
            return it->second;
        };
    }
};

// A stored state of `count` blocks whose node block list holds `blocks`.
Hash store_state(MemoryStore& store, uint32_t version, uint32_t count, std::span<const Hash> blocks,
                 std::span<const Hash> metadata_blocks = {}, Hash link_list = {}) {
    auto tree = state::TreeRecord::empty_tree();
    tree.set_block_count(count);
    if (!blocks.empty()) tree.set_node_block_list_hash(store.put(state::encode_block_list(blocks)));
    if (!metadata_blocks.empty())
        tree.set_file_metadata_block_list_hash(store.put(state::encode_block_list(metadata_blocks)));
    state::StateHeader h;
    h.set_tree_address(store.put(tree.bytes));
    h.set_link_list_hash(link_list);
    auto stored = state::encode_state_header(h);
    state::le::store_u32(&stored.bytes[4], version);
    return store.put(stored.bytes);
}

Hash store_block(MemoryStore& store, uint16_t first_flags, std::string_view names) {
    auto b = node::NodeBlockData::new_empty(1);
    node::Node n;
    n.flags = first_flags;
    n.name_length = uint32_t(names.size());
    b->set_node(0, n);
    b->set_used(1);
    std::vector<uint8_t> bytes(names.begin(), names.end());
    if (!names.empty()) b->set_name_table_hash(store.put(bytes));
    return store.put(b->bytes);
}

}  // namespace

TEST(State, EmptyStateReadsNothing) {
    MemoryStore store;
    auto s = state::State::read_state_data(store.reader(), Hash{});
    ASSERT_TRUE(s.has_value());
    auto& state = *s;
    EXPECT_TRUE(state->signature().is_zero());
    auto tree = state->deserialize_tree(store.reader());
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, state::TreeRecord::empty_tree());
    auto b0 = state->node_block(store.reader(), 0);
    ASSERT_TRUE(b0.has_value());
    EXPECT_EQ((*b0)->data().used(), 1u);
    EXPECT_TRUE((*b0)->names_loaded());
    auto b1 = state->node_block(store.reader(), 1);
    ASSERT_FALSE(b1.has_value());
    EXPECT_EQ(b1.error().to_string(), "Invalid block index: 1");
    auto meta = state->file_metadata_block(store.reader(), 0);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(state::file_metadata_flags((*meta)->block()), 0u);
    EXPECT_EQ(state->file_metadata_block(store.reader(), 1).error().to_string(), "Invalid block index: 1");
    EXPECT_TRUE(state->take_link_list(store.reader())->empty());
    EXPECT_TRUE(state->find_link_entry(store.reader(), {}, 0).error().is<kind::LinkNotFound>());
    EXPECT_TRUE(state->read_delta_block(store.reader())->empty());
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(state->node(store.reader(), node::INVALID).error().to_string(), "Invalid node");
}

TEST(State, BlocksLoadOnceAndAreShared) {
    MemoryStore store;
    Hash blocks[] = {store_block(store, 0, ""), store_block(store, 1, "name")};
    Hash sig = store_state(store, 2, 3, blocks);  // block 2 lies beyond the stored list
    auto state = *state::State::read_state_data(store.reader(), sig);
    EXPECT_EQ(state->signature(), sig);

    auto b1 = state->node_block(store.reader(), 1);
    ASSERT_TRUE(b1.has_value());
    EXPECT_FALSE((*b1)->names_loaded());
    int reads = store.reads;
    EXPECT_EQ(*state->node_block(store.reader(), 1), *b1);
    EXPECT_EQ(store.reads, reads);

    auto named = state->name_table(store.reader(), 1);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*(*named)->node_name(0), "name");
    reads = store.reads;
    state->name_table(store.reader(), 1);
    EXPECT_EQ(store.reads, reads);

    auto b2 = state->node_block(store.reader(), 2);
    ASSERT_TRUE(b2.has_value());
    EXPECT_EQ((*b2)->data().used(), 0u);
    EXPECT_EQ(state->node(store.reader(), 512)->flags, 1);  // block 1, slot 0
    EXPECT_TRUE(state->modified_node_blocks().empty());
}

TEST(State, VersionOneStatesRewriteStoredBlocks) {
    MemoryStore store;
    Hash blocks[] = {store_block(store, 0, ""), Hash{}};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 1, 2, blocks));
    EXPECT_TRUE(state->update_name_hashes());
    ASSERT_TRUE(state->node_block(store.reader(), 0).has_value());
    ASSERT_TRUE(state->node_block(store.reader(), 1).has_value());  // made empty: not registered
    EXPECT_EQ(state->modified_node_blocks(), std::vector<uint64_t>{0});
}

TEST(State, ConcurrentLoadsShareOneBlock) {
    MemoryStore store;
    Hash blocks[] = {store_block(store, 0, "")};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 1, blocks));
    std::vector<std::shared_ptr<state::NodeBlockHandle>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = *state->node_block(store.reader(), 0); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(State, FileMetadataBlocks) {
    MemoryStore store;
    std::vector<uint8_t> older(65440, 9);
    Hash meta[] = {store.put(older)};
    Hash blocks[] = {Hash{}};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 2, blocks, meta));
    auto m0 = state->file_metadata_block(store.reader(), 0);
    ASSERT_TRUE(m0.has_value());
    EXPECT_EQ((*m0)->get_entry(511), state::NodeFileMetadata{});
    EXPECT_EQ((*m0)->block().bytes()[100], 9);
    EXPECT_EQ(*state->file_metadata_block(store.reader(), 0), *m0);
    auto m1 = state->file_metadata_block(store.reader(), 1);  // beyond the stored list
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ((*m1)->block().bytes()[100], 0);
    state->mark_file_metadata_block_modified(*m1, 1);
    state->mark_file_metadata_block_modified(*m1, 1);
    EXPECT_EQ(state->modified_file_metadata_blocks(), std::vector<uint64_t>{1});
}

TEST(State, LinksAndDeltaBlock) {
    MemoryStore store;
    state::LinkEntry a, b;
    a.link_id.fill(1);
    a.link_node = 5;
    b.link_id.fill(1);
    b.link_node = 6;
    state::LinkEntry both[] = {a, b};
    Hash links = store.put(state::encode_link_list(both));
    Hash blocks[] = {Hash{}};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 1, blocks, {}, links));

    state::Id16 branch;
    branch.fill(7);
    ASSERT_TRUE(state->update_link(store.reader(), a.link_id, 6, Hash::of("x"), branch).has_value());
    int reads = store.reads;
    auto found = state->find_link_entry(store.reader(), a.link_id, 6);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->branch, branch);
    EXPECT_EQ(found->revision, Hash::of("x"));
    EXPECT_EQ(store.reads, reads);  // the list is held in memory now
    EXPECT_EQ(state->find_link_entry(store.reader(), a.link_id, 5)->branch, state::Id16{});

    // An absent pair leaves the unsaved update in place.
    EXPECT_TRUE(state->update_link(store.reader(), a.link_id, 9, Hash{}, branch).error().is<kind::LinkNotFound>());
    EXPECT_EQ(state->find_link_entry(store.reader(), a.link_id, 6)->branch, branch);

    EXPECT_EQ(state->set_delta_block(Hash::of("d"), 3).error().to_string(), "Tree not loaded");
    ASSERT_TRUE(state->deserialize_tree(store.reader()).has_value());
    EXPECT_TRUE(state->set_delta_block(Hash::of("d"), 3).has_value());
    EXPECT_EQ(state->deserialize_tree(store.reader())->delta_count(), 3u);
}

namespace {
std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(uint32_t level, const char* target, size_t target_len, const char* message, size_t message_len) {
    std::lock_guard lk(g_log_mu);
    g_log.push_back(fmt::format("{} {} {}", level, std::string_view(target, target_len),
                                std::string_view(message, message_len)));
}
}  // namespace

TEST(State, V2BlocksAreConvertedWithADebugLine) {
    MemoryStore store;
    std::vector<uint8_t> v2(45184, 0);
    state::le::store_u32(&v2[128], 0x8100);
    Hash blocks[] = {store.put(v2)};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 1, blocks));
    g_log.clear();
    varn_base::log::install(&capture, 2);
    auto b = state->node_block(store.reader(), 0);
    varn_base::log::install(nullptr, 0);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->get_node(0).flags, 0x8008);
    EXPECT_EQ(g_log, std::vector<std::string>{"2 varn_revision::node Converting v2 block data format when deserializing block"});
}

namespace {
struct Writes {
    MemoryStore& store;
    std::atomic<int> count{0};
    immutable::ContentWriter writer() {
        return [this](const Address& a, std::span<const uint8_t> bytes) -> std::expected<void, StoreError> {
            ++count;
            std::lock_guard lk(store.mu);
            store.content[a].assign(bytes.begin(), bytes.end());
            return {};
        };
    }
};
}  // namespace

TEST(StateSerialize, WritesWhatChangedAndReadsBack) {
    MemoryStore store;
    Writes writes{store};
    auto state = state::State::empty();
    EXPECT_TRUE(state->serialize(store.reader(), writes.writer())->is_zero());  // unmodified: nothing written
    EXPECT_EQ(writes.count, 0);

    auto block = *state->node_block(store.reader(), 0);
    {
        std::unique_lock lk(block->lock());
        uint32_t id = node::grab_node_unused(block->data(), 0);
        auto [off, len] = *block->names().push_name(block->data(), "Readme.md", 0, 0);
        node::Node n;
        n.flags = 0x1;
        n.name_offset = off;
        n.name_length = len;
        n.name_hash = node_name_hash("Readme.md");
        n.size = 42;
        block->data().set_node(node::slot_of(id), n);
        block->data().set_flags(block->data().flags() | node::BlockFlags::Modified);
    }
    state->mark_node_block_modified(block, 0);
    auto meta = *state->file_metadata_block(store.reader(), 0);
    {
        std::unique_lock lk(meta->lock());
        state::NodeFileMetadata e;
        e.set_node(0, 1);
        state::set_file_metadata_entry(meta->block(), 1, e);
    }
    state->mark_file_metadata_block_modified(meta, 0);
    state::LinkEntry link;
    link.link_id.fill(3);
    link.link_node = 1;
    state->put_link_list({link});
    state->with_header([](state::StateHeader& h) { h.set_revision_number(17); });

    auto sig = state->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    EXPECT_EQ(state->signature(), *sig);
    EXPECT_FALSE(state->is_modified());
    // names, block, block list, metadata block, its list, link list, tree, state
    EXPECT_EQ(writes.count, 8);
    std::vector<uint8_t> record = store.content[Address::from_hash(*sig)];
    ASSERT_EQ(record.size(), 320u);
    EXPECT_EQ(Hash::of(record), *sig);

    auto back = *state::State::read_state_data(store.reader(), *sig);
    EXPECT_EQ(back->revision_number(), 17u);
    EXPECT_EQ(back->header().version(), 2u);
    auto named = *back->name_table(store.reader(), 0);
    EXPECT_EQ(*named->node_name(1), "Readme.md");
    EXPECT_EQ(named->get_node(1).size, 42u);
    EXPECT_EQ(named->data().used(), 2u);
    EXPECT_EQ((*back->file_metadata_block(store.reader(), 0))->get_entry(1).node(0), 1u);
    EXPECT_EQ(back->find_link_entry(store.reader(), link.link_id, 1)->link_id, link.link_id);

    // Serializing again rewrites the same pieces: the same signature.
    state->with_header([](state::StateHeader& h) { h.mark_modified(); });
    writes.count = 0;
    EXPECT_EQ(*state->serialize(store.reader(), writes.writer()), *sig);
}

TEST(StateSerialize, VersionOneStatesAreWrittenWhole) {
    MemoryStore store;
    Writes writes{store};
    Hash blocks[] = {store_block(store, 0, "a"), store_block(store, 1, "bc")};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 1, 2, blocks));
    state->with_header([](state::StateHeader& h) { h.mark_modified(); });
    auto sig = state->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    EXPECT_EQ(state->modified_node_blocks(), (std::vector<uint64_t>{0, 1}));
    auto back = *state::State::read_state_data(store.reader(), *sig);
    EXPECT_FALSE(back->update_name_hashes());
    EXPECT_EQ(*(*back->name_table(store.reader(), 1))->node_name(0), "bc");
}

TEST(StateSerialize, WriteFailuresNameThePiece) {
    MemoryStore store;
    auto state = state::State::empty();
    auto block = *state->node_block(store.reader(), 0);
    state->mark_node_block_modified(block, 0);
    state->with_header([](state::StateHeader& h) { h.mark_modified(); });
    immutable::ContentWriter failing = [](const Address&, std::span<const uint8_t>) -> std::expected<void, StoreError> {
        return varn_error_set::fail(kind::Disconnected{});
    };
    auto sig = state->serialize(store.reader(), failing);
    ASSERT_FALSE(sig.has_value());
    EXPECT_TRUE(sig.error().is<kind::Internal>());
    EXPECT_EQ(sig.error().trace().locations().back().context_text(), "Failed to serialize node block");
    EXPECT_TRUE(state->is_modified());
}

TEST(StateBlocks, AllocateAndFreeBlockList) {
    MemoryStore store;
    auto untracked = state::State::empty();
    auto first = untracked->allocate_block();  // no tree loaded: no tree fields change
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 0u);
    EXPECT_EQ(first->second->data().used(), 1u);
    EXPECT_EQ(first->second->data().next_free_block(), node::INVALID);

    auto state = state::State::empty();
    ASSERT_TRUE(state->deserialize_tree(store.reader()).has_value());  // one block, head 0
    auto b1 = *state->allocate_block();
    EXPECT_EQ(b1.first, 1u);
    EXPECT_EQ(b1.second->data().used(), 0u);
    EXPECT_EQ(b1.second->data().next_free_block(), 0u);
    auto tree = *state->deserialize_tree(store.reader());
    EXPECT_EQ(tree.block_count(), 2u);
    EXPECT_EQ(tree.free_block_head(), 1u);
    EXPECT_TRUE(tree.is_changed());
    EXPECT_EQ(state->modified_node_blocks(), std::vector<uint64_t>{1});
    EXPECT_EQ(state->last_block_with_space()->first, 1u);

    auto b0 = *state->node_block(store.reader(), 0);
    state->push_free_block(0, b0);
    EXPECT_EQ(state->deserialize_tree(store.reader())->free_block_head(), 0u);
    EXPECT_EQ(b0->data().next_free_block(), 1u);
    EXPECT_EQ(state->modified_node_blocks(), (std::vector<uint64_t>{1, 0}));
    state->push_free_block(0, b0);  // already the head
    EXPECT_EQ(b0->data().next_free_block(), 1u);

    for (int i = 0; i < 512; ++i) node::grab_node_unused(b1.second->data(), 1);
    EXPECT_FALSE(state->last_block_with_space().has_value());
}

TEST(StateBlocks, NewBlocksNeverReplaceStoredOnes) {
    MemoryStore store;
    Hash blocks[] = {store_block(store, 1, ""), store_block(store, 1, ""), store_block(store, 1, "")};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 3, blocks));
    ASSERT_TRUE(state->deserialize_tree(store.reader()).has_value());
    auto made = state->allocate_block();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->first, 3u);
    EXPECT_EQ(state->node(store.reader(), node::make_id(2, 0))->flags, 1);
}

TEST(StateBlocks, BlockCountLimit) {
    MemoryStore store;
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 999999, {}));
    ASSERT_TRUE(state->deserialize_tree(store.reader()).has_value());
    auto last = state->allocate_block();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->first, 999999u);
    auto refused = state->allocate_block();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Oversized>());
    EXPECT_EQ(refused.error().to_string(), "Oversized: tree block count limit reached: 1000000");
    EXPECT_EQ(state->deserialize_tree(store.reader())->block_count(), 1000000u);
}

TEST(StateSerialize, LinkMergeState) {
    MemoryStore store;
    Writes writes{store};
    auto state = state::State::empty();
    auto empty = state->serialize_link_merge_state(writes.writer(), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, Hash::of(std::vector<uint8_t>(8, 0)));
    EXPECT_EQ(state->header().link_merge_state_address(), *empty);
    EXPECT_TRUE(state->is_modified());

    state::LinkMergeEntry e;
    e.set_link(9);
    state::LinkMergeEntry one[] = {e};
    auto h = *state->serialize_link_merge_state(writes.writer(), one);
    auto back = state::read_link_merge_state(store.reader(), h);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].link(), 9u);

    immutable::ContentWriter failing = [](const Address&, std::span<const uint8_t>) -> std::expected<void, StoreError> {
        return varn_error_set::fail(kind::Disconnected{});
    };
    auto refused = state->serialize_link_merge_state(failing, one);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Failed to serialize link merge state");
    EXPECT_EQ(state->header().link_merge_state_address(), h);
}

TEST(StateSerialize, AFailedStateRecordWriteLeavesTheStateModified) {
    MemoryStore store;
    Writes writes{store};
    auto state = state::State::empty();
    state->with_header([](state::StateHeader& h) { h.set_parent(Hash::of("p")); });
    immutable::ContentWriter failing = [](const Address&, std::span<const uint8_t>) -> std::expected<void, StoreError> {
        return varn_error_set::fail(kind::Disconnected{});
    };
    auto refused = state->serialize(store.reader(), failing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Failed to serialize state");
    EXPECT_TRUE(state->is_modified());
    auto written = state->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->is_zero());
    EXPECT_EQ(state->signature(), *written);
}

// A stored block's file metadata block is read beside it, and the load
// returns only once that read has ended. The read-ahead's failure changes
// nothing; a block made empty starts none.
TEST(State, FileMetadataIsReadAheadBesideAStoredBlock) {
    MemoryStore store;
    Hash meta[] = {store.put(std::vector<uint8_t>(65568, 4)), store.put(std::vector<uint8_t>(65568, 5))};
    Hash blocks[] = {store_block(store, 0, ""), Hash{}};
    const Address meta0 = Address::from_hash(meta[0]);
    const Address block0 = Address::from_hash(blocks[0]);
    auto base = store.reader();

    std::mutex mu;
    std::condition_variable cv;
    bool ahead_started = false, block_read = false, ahead_done = false, fail_ahead = false;
    std::atomic<int> meta1_reads{0};
    immutable::ContentReader reader = [&](const Address& a,
                                          uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
        if (a == Address::from_hash(meta[1])) ++meta1_reads;
        if (a == meta0) {
            std::unique_lock lk(mu);
            ahead_started = true;
            cv.notify_all();
            cv.wait(lk, [&] { return block_read; });  // still running when the block is in
            ahead_done = true;
            if (fail_ahead) return varn_error_set::fail(kind::Disconnected{});
        }
        if (a == block0) {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return ahead_started; });  // both reads overlap
            block_read = true;
            cv.notify_all();
        }
        return base(a, max);
    };

    for (bool failing : {false, true}) {
        auto state = *state::State::read_state_data(base, store_state(store, 2, 2, blocks, meta));
        {
            std::lock_guard lk(mu);
            ahead_started = block_read = ahead_done = false;
            fail_ahead = failing;
        }
        auto b0 = state->node_block(reader, 0);
        ASSERT_TRUE(b0.has_value()) << b0.error().to_string();
        {
            std::lock_guard lk(mu);
            EXPECT_TRUE(ahead_done) << "failing read-ahead: " << failing;
        }
        ASSERT_TRUE(state->node_block(reader, 1).has_value());  // made empty: nothing read ahead
        EXPECT_EQ(meta1_reads, 0);
    }
}

// The optional block load gives none for every failure and reads nothing
// past the tree's block count.
TEST(State, TryNodeBlockGivesNoneOnFailure) {
    MemoryStore store;
    Hash blocks[] = {store_block(store, 0, ""), store.put(std::vector<uint8_t>(100, 1))};
    auto state = *state::State::read_state_data(store.reader(), store_state(store, 2, 2, blocks));
    EXPECT_NE(state->try_node_block(store.reader(), 0), nullptr);
    EXPECT_EQ(state->try_node_block(store.reader(), 1), nullptr);  // no layout fits
    const int reads = store.reads;
    EXPECT_EQ(state->try_node_block(store.reader(), 2), nullptr);  // the block count
    EXPECT_EQ(store.reads, reads);

    state::StateHeader h;
    h.set_tree_address(Hash::of("no such tree"));
    auto broken = *state::State::read_state_data(store.reader(), store.put(state::encode_state_header(h).bytes));
    EXPECT_EQ(broken->try_node_block(store.reader(), 0), nullptr);
}

// A version-1 state's blocks are loaded side by side for the rewrite; blocks
// that regained a free slot go to the free-block list in block order all the
// same, so the stored state does not depend on how many load at once.
TEST(StateSerialize, VersionOneRewriteDoesNotDependOnTiming) {
    MemoryStore store;
    std::vector<Hash> blocks;
    for (uint64_t b = 0; b < 12; ++b) {
        auto data = node::NodeBlockData::new_empty(b);
        data->set_flags(node::BlockFlags::RegainedFree);
        data->set_used(b == 0 ? 2 : 1);
        blocks.push_back(store.put(data->bytes));
    }
    const Hash sig = store_state(store, 1, uint32_t(blocks.size()), blocks);
    std::optional<Hash> first;
    for (size_t width : {size_t{1}, size_t{16}, size_t{16}, size_t{16}}) {
        Writes writes{store};
        auto state = *state::State::read_state_data(store.reader(), sig);
        state->mark_modified();
        auto written = state->serialize(store.reader(), writes.writer(), width);
        ASSERT_TRUE(written.has_value()) << written.error().to_string();
        if (!first) first = *written;
        EXPECT_EQ(*written, *first) << "width " << width;
        EXPECT_EQ(state->deserialize_tree(store.reader())->free_block_head(), 11u);
    }
}

// The merge-like operation flags as commit, merge, resolve and abort use them
// on a shared state: each setter's effect on the flags word from a given
// start, and whether MODIFIED comes with it.
TEST(State, MergeFlagAccessors) {
    struct Case {
        const char* name;
        uint32_t start;
        void (state::State::*set)();
        uint32_t flags;
    };
    const Case cases[] = {
        {"cherry-pick staged", 0x00, &state::State::set_cherry_pick, 0x08},
        {"revert staged", 0x00, &state::State::set_revert, 0x10},
        {"merge conflicts", 0x00, &state::State::set_merge_flags, 0x07},
        {"cherry-pick conflicts", 0x00, &state::State::set_cherry_pick_flags, 0x0B},
        {"revert conflicts", 0x00, &state::State::set_revert_flags, 0x13},
        {"commit keeps MODIFIED", 0x1F, &state::State::clear_merge_flags, 0x01},
        {"commit does not set MODIFIED", 0x1E, &state::State::clear_merge_flags, 0x00},
    };
    for (const auto& c : cases) {
        auto s = state::State::empty();
        s->with_header([&](state::StateHeader& h) { h.set_flags_word(c.start); });
        ((*s).*c.set)();
        EXPECT_EQ(s->header().flags(), c.flags) << c.name;
        EXPECT_EQ(s->is_modified(), bool(c.flags & 0x01)) << c.name;
        EXPECT_EQ(s->has_conflicts(), bool(c.flags & 0x02)) << c.name;
        EXPECT_EQ(s->is_merge(), bool(c.flags & 0x04)) << c.name;
        EXPECT_EQ(s->is_cherry_pick(), bool(c.flags & 0x08)) << c.name;
        EXPECT_EQ(s->is_merging(), bool(c.flags & 0x1C)) << c.name;
    }

    auto s = state::State::empty();
    s->set_parent(Hash::of("p"));
    s->set_other_parent(Hash::of("o"));
    const auto both = s->parents();
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + 32, Hash::of("p").bytes.begin()));
    EXPECT_TRUE(std::equal(both.begin() + 32, both.end(), Hash::of("o").bytes.begin()));
    s->set_link_merge_state_address(Hash::of("m"));
    EXPECT_EQ(s->link_merge_state_address(), Hash::of("m"));
    s->clear_link_merge_state();
    EXPECT_TRUE(s->link_merge_state_address().is_zero());
}

TEST(StateText, ShowsTheSignature) {
    EXPECT_EQ(state::State::empty()->debug_string(), "State(" + std::string(64, '0') + ")");
}
