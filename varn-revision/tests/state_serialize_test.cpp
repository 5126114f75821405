// Writing a state with its blocks side by side: the stored pieces do not
// depend on how many are written at once, a second write of an unchanged
// state gives the same signature, and changes made while a write runs are
// neither lost nor overwritten.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/state.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;

namespace {

// Five directories of 300 files (several node blocks and file metadata
// blocks), names of many lengths, metadata entries and a link list.
state::StateHandle build(MemoryStore& store) {
    auto s = state::State::empty();
    for (int d = 0; d < 5; ++d) {
        const uint32_t dir = *add(s, store, 0, "dir" + std::to_string(d), 0);
        for (int f = 0; f < 300; ++f) {
            const std::string name = std::string(size_t(f % 40), char('a' + d)) + "-" + std::to_string(f);
            const uint32_t id = *add(s, store, dir, name, 1);
            if (f % 7 != 0) continue;
            auto meta = *s->file_metadata_block(store.reader(), node::block_of(id));
            {
                std::unique_lock lk(meta->lock());
                state::NodeFileMetadata e;
                e.set_node(0, id);
                e.set_action(0, uint16_t(f));
                state::set_file_metadata_entry(meta->block(), node::slot_of(id), e);
            }
            s->mark_file_metadata_block_modified(meta, node::block_of(id));
        }
    }
    state::LinkEntry link;
    link.link_id = id16(7);
    link.link_node = 3;
    s->put_link_list({link});
    s->set_revision_number(12);
    return s;
}

}  // namespace

TEST(StateSerialize, SideBySideWritesStoreTheSameBytes) {
    MemoryStore one_store, many_store;
    Writes one{one_store}, many{many_store};
    auto sequential = build(one_store);
    auto parallel = build(many_store);
    ASSERT_GE(parallel->modified_node_blocks().size(), 3u);
    ASSERT_GE(parallel->modified_file_metadata_blocks().size(), 3u);

    auto a = sequential->serialize(one_store.reader(), one.writer(), 1);
    auto b = parallel->serialize(many_store.reader(), many.writer(), 16);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(one_store.content, many_store.content);

    // Written again with nothing changed: the same signature, nothing new.
    const size_t pieces = many_store.content.size();
    parallel->mark_modified();
    EXPECT_EQ(*parallel->serialize(many_store.reader(), many.writer()), *b);
    EXPECT_EQ(many_store.content.size(), pieces);

    // A state read back and written again keeps its signature too.
    auto back = load(many_store, *b);
    back->mark_modified();
    EXPECT_EQ(*back->serialize(many_store.reader(), many.writer()), *b);
    auto repo = repository(many_store);
    EXPECT_EQ(state::State::resolve_path(back, repo, "DIR4/eeeeeeeeee-10")->node,
              state::State::resolve_path(parallel, repo, "dir4/eeeeeeeeee-10")->node);
}

// A block allocated while a write runs keeps its place in the tree (the
// write does not store back an older copy of the tree record), and the
// state stays modified so that the next write stores the new block.
TEST(StateSerialize, AnAllocationDuringAWriteIsKept) {
    MemoryStore store;
    auto s = build(store);
    const uint64_t before = s->block_count();
    std::atomic<bool> allocated{false};
    immutable::ContentWriter writer = [&](const Address& a, std::span<const uint8_t> bytes)
        -> std::expected<void, StoreError> {
        {
            std::lock_guard lk(store.mu);
            store.content[a].assign(bytes.begin(), bytes.end());
        }
        if (!allocated.exchange(true)) {
            EXPECT_TRUE(s->allocate_block().has_value());
        }
        return {};
    };
    auto first = s->serialize(store.reader(), writer);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(allocated);
    EXPECT_EQ(s->deserialize_tree(store.reader())->block_count(), before + 1);
    EXPECT_TRUE(s->is_modified());

    Writes writes{store};
    auto second = s->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(s->is_modified());
    auto back = load(store, *second);
    EXPECT_EQ(back->deserialize_tree(store.reader())->block_count(), before + 1);
    ASSERT_TRUE(back->node_block(store.reader(), before).has_value());
}

// A block whose write fails fails the stage with the last failure in block
// order, after every block of the stage has been tried; nothing of the
// stage reaches the tree, and the state stays modified.
TEST(StateSerialize, AFailedBlockWriteFailsTheStage) {
    MemoryStore store;
    auto s = build(store);
    const auto tree_before = *s->deserialize_tree(store.reader());
    std::atomic<int> attempts{0};
    immutable::ContentWriter writer = [&](const Address& a, std::span<const uint8_t> bytes)
        -> std::expected<void, StoreError> {
        if (bytes.size() == node::NodeBlockData::kSize) {
            ++attempts;
            return varn_error_set::fail(kind::Disconnected{});
        }
        std::lock_guard lk(store.mu);
        store.content[a].assign(bytes.begin(), bytes.end());
        return {};
    };
    auto refused = s->serialize(store.reader(), writer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Failed to serialize node block");
    EXPECT_EQ(size_t(attempts.load()), s->modified_node_blocks().size());
    EXPECT_EQ(s->deserialize_tree(store.reader())->node_block_list_hash(), tree_before.node_block_list_hash());
    EXPECT_TRUE(s->is_modified());
    EXPECT_TRUE(s->signature().is_zero());
}

// Sixteen threads adding nodes to one state at once: every node gets its own
// slot, every directory its own children, and all of it survives a write.
TEST(StateAllocate, SixteenConcurrentWritersGetDistinctSlots) {
    MemoryStore store;
    auto s = state::State::empty();
    constexpr int kThreads = 16, kEach = 80;
    std::vector<uint32_t> dirs;
    for (int t = 0; t < kThreads; ++t) dirs.push_back(*add(s, store, 0, "d" + std::to_string(t), 0));
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto id = add(s, store, dirs[t], "f" + std::to_string(i), 1);
                if (id) ids[t].push_back(*id);
            }
        });
    for (auto& th : threads) th.join();

    std::set<uint32_t> all(dirs.begin(), dirs.end());
    for (auto& v : ids) {
        ASSERT_EQ(v.size(), size_t(kEach));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * (kEach + 1)));

    Writes writes{store};
    auto sig = s->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    auto back = load(store, *sig);
    auto repo = repository(store);
    for (int t = 0; t < kThreads; ++t) {
        auto children = state::State::child_ids(back, repo, dirs[t]);
        ASSERT_TRUE(children.has_value());
        std::vector<uint32_t> expected(ids[t].rbegin(), ids[t].rend());  // each new node is the first child
        EXPECT_EQ(*children, expected);
        EXPECT_EQ(*state::State::node_path(back, repo, ids[t][5]), "d" + std::to_string(t) + "/f5");
    }
}
