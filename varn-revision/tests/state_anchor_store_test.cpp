// A working copy's anchors read from the repository's mutable store (a real
// local store in a temporary folder), with the legacy anchor files of older
// working copies as the fallback, and the states they name.
#include <gtest/gtest.h>

#include <fstream>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace state_fixture;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

MutableValue hash_value(const Hash& h) { return h.bytes; }
MutableValue branch_value(const state::Id16& id) {
    MutableValue v{};
    std::copy(id.begin(), id.end(), v.begin());
    return v;
}

struct AnchorStoreTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    std::filesystem::path engine = dir.path() / ".varn";
    std::shared_ptr<repository::RepositoryContext> anchors = open();

    AnchorStoreTest() { std::filesystem::create_directories(engine); }

    std::shared_ptr<repository::RepositoryContext> open() {
        varn_storage::local::MutableStoreOptions o;
        o.root = dir.path() / "store";
        auto opened = rt.run(varn_storage::local::MutableStoreInterface::open(std::move(o)));
        EXPECT_TRUE(opened.has_value() && opened->has_value());
        auto ctx = std::make_shared<repository::RepositoryContext>();
        ctx->mutable_store = MutableHandle::local(std::move(**opened));
        ctx->repository_id = id16(0x11);
        ctx->instance_id.bytes = id16(0x22);
        ctx->working_path = dir.path();
        return ctx;
    }
    template <class T>
    T run(Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    void put(std::string_view item, const MutableValue& v, const state::Id16& instance) {
        auto key = state::instance_item_key(item, instance);
        ASSERT_TRUE(run(anchors->mutable_store.store(anchors->repository_id, key, v)).has_value());
    }
    void put(std::string_view item, const MutableValue& v) { put(item, v, anchors->instance_id.bytes); }
    // A legacy anchor file: the anchor, the branch id, then `extra` bytes.
    void legacy_file(const char* name, const Hash& anchor, const state::Id16& branch, size_t extra = 0) {
        std::ofstream out(engine / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(anchor.bytes.data()), 32);
        out.write(reinterpret_cast<const char*>(branch.data()), 16);
        for (size_t i = 0; i < extra; ++i) out.put('x');
    }
    std::expected<state::CurrentAnchor, AnchorError> current() {
        return run(state::instance::load_current_anchor(anchors));
    }
    std::expected<std::optional<Hash>, AnchorError> staged() {
        return run(state::instance::load_staged_anchor(anchors));
    }
};

}  // namespace

TEST_F(AnchorStoreTest, CurrentAnchorFromTheInstanceItems) {
    put(state::kAnchorCurrent, hash_value(Hash::of("current")));
    put(state::kAnchorCurrentBranch, branch_value(id16(0x33)));
    // A legacy file is not read while the items are there.
    legacy_file("current", Hash::of("old"), id16(0x44));
    auto loaded = current();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->signature, Hash::of("current"));
    EXPECT_EQ(loaded->branch, id16(0x33));

    // With the branch item alone the anchor is all zero.
    put(state::kAnchorCurrent, MutableValue{});
    loaded = current();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->signature.is_zero());
    EXPECT_EQ(loaded->branch, id16(0x33));
}

TEST_F(AnchorStoreTest, CurrentAnchorFallsBackToTheLegacyFile) {
    // Another working copy's items are not this one's.
    put(state::kAnchorCurrent, hash_value(Hash::of("theirs")), id16(0x23));
    put(state::kAnchorCurrentBranch, branch_value(id16(0x55)), id16(0x23));
    // An anchor item without its branch does not count either.
    put(state::kAnchorCurrent, hash_value(Hash::of("current")));

    auto missing = current();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<kind::Internal>());
    EXPECT_EQ(missing.error().to_string(), "anchor branch is missing");

    legacy_file("current", Hash::of("old"), id16(0x44), 12);
    auto loaded = current();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->signature, Hash::of("old"));
    EXPECT_EQ(loaded->branch, id16(0x44));

    // A file too short for a whole anchor record is no anchor.
    {
        std::ofstream out(engine / "current", std::ios::binary | std::ios::trunc);
        out << std::string(47, 'a');
    }
    EXPECT_EQ(current().error().to_string(), "anchor branch is missing");

    anchors->working_path.reset();
    auto no_tree = current();
    ASSERT_FALSE(no_tree.has_value());
    EXPECT_TRUE(no_tree.error().is<kind::InvalidArguments>());
    EXPECT_NE(no_tree.error().to_string().find("repository context has no working-tree path"), std::string::npos);
}

TEST_F(AnchorStoreTest, StagedAnchorFromItemThenLegacyFile) {
    EXPECT_EQ(staged().value(), std::nullopt);  // neither item nor file

    legacy_file("staged", Hash{}, id16(0x44));
    EXPECT_EQ(staged().value(), std::nullopt);  // an all-zero legacy anchor is none
    legacy_file("staged", Hash::of("old staged"), id16(0x44));
    EXPECT_EQ(staged().value(), Hash::of("old staged"));

    put(state::kAnchorStaged, hash_value(Hash::of("staged")));
    EXPECT_EQ(staged().value(), Hash::of("staged"));
    // Clearing the item (32 zero bytes) brings the legacy file back.
    put(state::kAnchorStaged, MutableValue{});
    EXPECT_EQ(staged().value(), Hash::of("old staged"));

    anchors->working_path.reset();
    auto no_tree = staged();
    ASSERT_FALSE(no_tree.has_value());
    EXPECT_TRUE(no_tree.error().is<kind::InvalidArguments>());
}

TEST_F(AnchorStoreTest, AnchoredStatesReadThroughTheStore) {
    MemoryStore content;
    TreeBuilder a, b;
    a.file(0, "a");
    b.file(0, "b");
    const Hash current_sig = a.store(content), staged_sig = b.store(content);

    // No current anchor at all: the whole load fails, the cause kept.
    auto refused = run(state::load_anchored_states(content.reader(), anchors));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Internal>());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Failed to deserialize anchor");

    put(state::kAnchorCurrent, hash_value(current_sig));
    put(state::kAnchorCurrentBranch, branch_value(id16(0x66)));
    put(state::kAnchorStaged, hash_value(staged_sig));
    auto both = run(state::load_anchored_states(content.reader(), anchors));
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->current->signature(), current_sig);
    ASSERT_TRUE(both->staged);
    EXPECT_EQ(both->staged->signature(), staged_sig);
    EXPECT_EQ(both->branch, id16(0x66));

    // A staged anchor equal to the current one is no separate state.
    put(state::kAnchorStaged, hash_value(current_sig));
    auto one = run(state::load_anchored_states(content.reader(), anchors));
    ASSERT_TRUE(one.has_value());
    EXPECT_FALSE(one->staged);
}

TEST_F(AnchorStoreTest, StoresNeedWriteAccessAndClearingReadsBackAsNone) {
    // Opened without a write-token slot: every store is refused, nothing
    // changes.
    auto refused = run(state::instance::store_current_anchor(anchors, Hash::of("x")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::WriteRequired>());
    EXPECT_TRUE(run(state::instance::clear_staged_anchor(anchors)).error().is<kind::WriteRequired>());
    EXPECT_FALSE(current().has_value());

    anchors->write_token = std::make_shared<repository::WriteTokenSlot>();
    ASSERT_TRUE(run(state::instance::store_current_anchor(anchors, Hash::of("current"))).has_value());
    ASSERT_TRUE(run(state::instance::store_current_anchor_branch(anchors, id16(0x33))).has_value());
    ASSERT_TRUE(run(state::instance::store_staged_anchor(anchors, Hash::of("staged"))).has_value());
    auto loaded = current();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->signature, Hash::of("current"));
    EXPECT_EQ(loaded->branch, id16(0x33));
    // The branch item is the id followed by 16 zero bytes.
    auto raw = run(anchors->mutable_store.load(anchors->repository_id,
                                               state::instance_item_key(state::kAnchorCurrentBranch,
                                                                        anchors->instance_id.bytes)));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, branch_value(id16(0x33)));
    EXPECT_EQ(*staged(), std::optional(Hash::of("staged")));
    ASSERT_TRUE(run(state::instance::clear_staged_anchor(anchors)).has_value());
    EXPECT_EQ(*staged(), std::nullopt);
}
