// Tree operations over damaged node blocks: whatever the records say, every
// lookup, walk, discard and comparison ends, with a result or an error.
#include <gtest/gtest.h>

#include "fuzz_driver.hpp"
#include "state_tree_fixture.hpp"
#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/discard.hpp"
#include "varn_revision/state/walk.hpp"

using namespace state_fixture;

TEST(StateTreeFuzz, DamagedRecordsNeverHangTheTreeOperations) {
    TreeBuilder t;
    const uint32_t a = t.dir(0, "a");
    const uint32_t sub = t.dir(a, "sub");
    t.file(sub, "f");
    t.file(a, "g", 0x90);
    t.link(a, "l", Hash{}, id16(2));
    const uint32_t b = t.dir(0, "b");
    t.file(b, "h", 0x1C10);
    t.dir(b, "empty");
    auto [image, names] = t.image();
    // Only the header and the live records are mutated: the rest is zeros.
    const size_t live = 128 + 96 * 9;
    std::vector<uint8_t> seed(image->bytes.begin(), image->bytes.begin() + live);

    varn_revision::testing::fuzz(0x7EE, 3000, {seed}, true, [&](std::span<const uint8_t> mutated) {
        MemoryStore store;
        auto blk = node::NodeBlockData::new_empty(0);
        std::copy(mutated.begin(), mutated.end(), blk->bytes.begin());
        state::le::store_u32(&blk->bytes[20], 1);  // keep the block readable
        auto s = load(store, store_block_state(store, *blk, names));
        auto repo = repository(store);
        if (!s->node_block(store.reader(), 0)) return false;

        for (uint32_t id = 0; id < 10; ++id) {
            (void)state::State::child_ids(s, repo, id);
            (void)state::State::node_path(s, repo, id);
            (void)state::State::resolve_link(s, repo, id, true, true);
            (void)state::State::any_child_dirty(s, repo, id);
        }
        for (std::string_view p : {"a/sub/f", "b/h", "a/l/x", "b/empty/"}) (void)state::State::resolve_path(s, repo, p);
        std::vector<state::StateChange> got;
        auto sink = state::ChangeSink::collect(got);
        auto root = state::StateCursor::at_node(repo, s, 0);
        (void)state::State::walk_entries({std::nullopt, root, root, util::RepoPath::root(), 0, state::FileAction::Add},
                                         sink);
        (void)state::State::walk_entries({std::nullopt, state::StateCursor::at_node(repo, s, a), root.without_node(),
                                          util::RepoPath::from_str("a"), 0, state::FileAction::Delete},
                                         sink);
        (void)state::State::discard_node(s, repo, {}, a, true, true);
        (void)state::State::discard_node(s, repo, {}, b, true, false);
        (void)state::State::mark_dirty(s, repo, 3, 0x48, true);
        return true;
    });
}
