// The state's loads and serialization as runtime tasks: what is in memory is
// answered without a read, everything else by the synchronous operation on
// the blocking pool, with the same results and failures.
#include <gtest/gtest.h>

#include <atomic>

#include "state_tree_fixture.hpp"
#include "varn_base/panic.hpp"
#include "varn_revision/state/state_tasks.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
namespace tasks = varn_revision::state::tasks;

namespace {

struct Counted {
    MemoryStore store;
    std::atomic<int> reads{0};
    immutable::ContentReader reader() {
        auto base = store.reader();
        return [this, base](const Address& a, uint64_t max) {
            ++reads;
            return base(a, max);
        };
    }
};

Hash stored_tree(MemoryStore& store) {
    TreeBuilder t;
    const uint32_t dir = t.dir(0, "dir");
    t.file(dir, "a.txt");
    return t.store(store);
}

}  // namespace

TEST(StateTasks, LoadsRunOffTheWorkersAndAnswerWhatIsLoaded) {
    varn_testing::TestRuntime rt;
    Counted c;
    const Hash sig = stored_tree(c.store);
    auto s = rt.run(tasks::read_state_data(c.reader(), sig));
    ASSERT_TRUE(s.has_value() && s->has_value());
    auto state = **s;
    EXPECT_EQ(state->signature(), sig);

    auto block = rt.run(tasks::name_table(state, c.reader(), 0));
    ASSERT_TRUE(block->has_value()) << (*block).error().to_string();
    EXPECT_EQ(*(**block)->node_name(1), "dir");
    const int reads = c.reads;
    auto again = rt.run(tasks::node_block(state, c.reader(), 0));
    EXPECT_EQ(**again, **block);
    EXPECT_EQ((*rt.run(tasks::deserialize_tree(state, c.reader())))->block_count(), 1u);
    EXPECT_EQ(c.reads, reads);  // all of it from memory

    auto beyond = rt.run(tasks::node_block(state, c.reader(), 1));
    ASSERT_FALSE(beyond->has_value());
    EXPECT_EQ(beyond->error().to_string(), "Invalid block index: 1");
    EXPECT_EQ(*rt.run(tasks::try_node_block(state, c.reader(), 1)), nullptr);
    EXPECT_NE(*rt.run(tasks::try_node_block(state, c.reader(), 0)), nullptr);
    auto meta = rt.run(tasks::file_metadata_block(state, c.reader(), 0));
    ASSERT_TRUE(meta->has_value());
    EXPECT_EQ(**meta, *state->file_metadata_block(c.reader(), 0));
}

TEST(StateTasks, SerializeAsATaskStoresWhatTheCallStores) {
    varn_testing::TestRuntime rt;
    MemoryStore store;
    Writes writes{store};
    auto a = load(store, stored_tree(store));
    auto b = load(store, a->signature());
    for (auto& s : {a, b}) {
        node::Node rec;
        rec.flags = 1;
        rec.name_hash = node_name_hash("new");
        ASSERT_TRUE(s->allocate_node(store.reader(), 0, "new", rec).has_value());
    }
    auto by_task = rt.run(tasks::serialize(a, store.reader(), writes.writer()));
    ASSERT_TRUE(by_task->has_value()) << (*by_task).error().to_string();
    auto by_call = b->serialize(store.reader(), writes.writer());
    ASSERT_TRUE(by_call.has_value());
    EXPECT_EQ(**by_task, *by_call);
    EXPECT_FALSE(a->is_modified());
    EXPECT_EQ(*rt.run(tasks::serialize(a, store.reader(), writes.writer())), *by_call);  // unmodified
}

TEST(StateTasks, AJobThatPanicsIsATaskFailure) {
    varn_testing::TestRuntime rt;
    MemoryStore store;
    auto state = load(store, stored_tree(store));
    immutable::ContentReader panicking = [](const Address&, uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
        varn_base::panic("store went away");
    };
    auto failed = rt.run(tasks::node_block(state, panicking, 0));
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().to_string(), "Task failure");
    EXPECT_EQ(state->loaded_node_block(0), nullptr);
}

// A write whose helpers cannot get a pool thread (the only one runs the
// write itself) is done by the calling thread alone, with the same result.
TEST(StateTasks, SerializeFinishesWhenThePoolIsBusy) {
    varn_testing::TestRuntime rt(2, 1);
    MemoryStore store;
    Writes writes{store};
    auto busy = load(store, stored_tree(store));
    auto free = load(store, busy->signature());
    for (auto& s : {busy, free})
        for (int i = 0; i < 600; ++i) ASSERT_TRUE(add(s, store, 0, "n" + std::to_string(i), 1).has_value());
    ASSERT_GE(busy->modified_node_blocks().size(), 2u);
    auto on_one_thread = rt.run(tasks::serialize(busy, store.reader(), writes.writer()));
    ASSERT_TRUE(on_one_thread->has_value()) << (*on_one_thread).error().to_string();
    EXPECT_EQ(**on_one_thread, *free->serialize(store.reader(), writes.writer()));
}
