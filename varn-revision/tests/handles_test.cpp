// Mutable-store items through the engine's handle, against the local store
// in a temporary folder; the file-time key.
#include <gtest/gtest.h>

#include "varn_revision/handles.hpp"
#include "varn_revision/keys.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using varn_base::Hash;
using varn_base::Task;
namespace kind = varn_error_set::kind;
namespace local = varn_storage::local;

namespace {

MutablePartition partition(uint8_t b) {
    MutablePartition p;
    p.fill(b);
    return p;
}
MutableValue value(uint8_t b) {
    MutableValue v{};
    v.fill(b);
    return v;
}

struct MutableHandleTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;

    MutableHandle open() {
        local::MutableStoreOptions o;
        o.root = dir.path();
        auto opened = rt.run(local::MutableStoreInterface::open(std::move(o)));
        EXPECT_TRUE(opened.has_value() && opened->has_value());
        return MutableHandle::local(std::move(**opened));
    }
    template <class T>
    T run(Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
};

// A store whose every operation fails (what a broken or unreachable store
// answers).
class FailingStore final : public MutableStore {
public:
    Task<std::expected<MutableValue, StorageError>> load(MutablePartition, Hash, uint32_t) override {
        co_return varn_error_set::fail(kind::Disconnected{});
    }
    Task<std::expected<void, StorageError>> store(MutablePartition, Hash, MutableValue, uint32_t) override {
        co_return varn_error_set::fail(kind::Disconnected{});
    }
    Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition, Hash, uint32_t, MutableValue,
                                                                     MutableValue) override {
        co_return varn_error_set::fail(kind::Disconnected{});
    }
    Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition, uint32_t) override {
        co_return varn_error_set::fail(kind::Disconnected{});
    }
    Task<std::expected<void, StorageError>> flush(bool) override { co_return varn_error_set::fail(kind::Disconnected{}); }
};

}  // namespace

TEST_F(MutableHandleTest, StoredItemsComeBackUnderTheirPartitionKeyAndKind) {
    MutableHandle h = open();
    const Hash key = Hash::of("an item");
    ASSERT_TRUE(run(handles::store(h, partition(1), key, value(7), 3)).has_value());

    auto loaded = run(handles::load(h, partition(1), key, 3));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, value(7));

    // Another kind, another partition and a key never stored are all the
    // store's not-found answer, passed through as it is.
    for (auto [p, k] : {std::pair{partition(1), 0u}, {partition(1), 1u}, {partition(2), 3u}}) {
        auto missing = run(handles::load(h, p, key, k));
        ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().is<kind::AddressNotFound>()) << missing.error().to_string();
    }
    auto never = run(handles::load(h, partition(1), Hash::of("never"), 3));
    ASSERT_FALSE(never.has_value());
    EXPECT_TRUE(never.error().is<kind::AddressNotFound>());

    // Storing 32 zero bytes clears the item.
    ASSERT_TRUE(run(handles::store(h, partition(1), key, MutableValue{}, 3)).has_value());
    EXPECT_FALSE(run(handles::load(h, partition(1), key, 3)).has_value());
}

TEST_F(MutableHandleTest, ListGivesTheItemsOfOneKind) {
    MutableHandle h = open();
    ASSERT_TRUE(run(handles::store(h, partition(1), Hash::of("a"), value(1), 6)).has_value());
    ASSERT_TRUE(run(handles::store(h, partition(1), Hash::of("b"), value(2), 6)).has_value());
    ASSERT_TRUE(run(handles::store(h, partition(1), Hash::of("c"), value(3), 4)).has_value());
    ASSERT_TRUE(run(handles::store(h, partition(2), Hash::of("d"), value(4), 6)).has_value());

    auto listed = run(handles::list(h, partition(1), 6));
    ASSERT_TRUE(listed.has_value());
    std::vector<MutableValue> values;
    for (const auto& item : *listed) {
        EXPECT_EQ(item.key[2], 6);  // the stored key carries the kind
        values.push_back(item.value);
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<MutableValue>{value(1), value(2)}));
}

TEST_F(MutableHandleTest, AnOperationKeepsTheStoreAliveAfterEveryHandleIsGone) {
    Task<std::expected<MutableValue, StorageError>> load = [&] {
        MutableHandle h = open();
        EXPECT_TRUE(run(h.store(partition(1), Hash::of("k"), value(9), 0)).has_value());
        return h.load(partition(1), Hash::of("k"), 0);
    }();
    auto loaded = run(std::move(load));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, value(9));
}

TEST_F(MutableHandleTest, LoadOrNoneTreatsAbsentZeroAndFailedAlike) {
    MutableHandle h = open();
    const MutableItemKey key{Hash::of("item"), 0};
    EXPECT_EQ(run(handles::load_or_none(h, partition(1), key)), std::nullopt);
    ASSERT_TRUE(run(h.store(partition(1), key, value(5))).has_value());
    EXPECT_EQ(run(handles::load_or_none(h, partition(1), key)), value(5));

    MutableHandle failing(std::make_shared<FailingStore>());
    auto refused = run(handles::load(failing, partition(1), key.hash, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Disconnected>());
    EXPECT_EQ(run(handles::load_or_none(failing, partition(1), key)), std::nullopt);
    auto not_stored = run(handles::store(failing, partition(1), key.hash, value(1), 0));
    ASSERT_FALSE(not_stored.has_value());
    EXPECT_TRUE(not_stored.error().is<kind::Disconnected>());
}

TEST(FileMtimeKey, RawInstanceBytesAndTheWholePathLowerCased) {
    std::array<uint8_t, 16> instance;
    for (size_t i = 0; i < 16; ++i) instance[i] = uint8_t(0xA0 + i);
    const std::string raw(instance.begin(), instance.end());
    const Hash expected = Hash::of("wyvfile-mtime" + raw + "dir/\xC3\xA4\xCF\x83.txt");  // "dir/äσ.txt"

    EXPECT_EQ(mutable_key::file_mtime_key(instance, "dir/\xC3\xA4\xCF\x83.txt"), expected);
    // Upper-case letters anywhere in the path, non-ASCII ones included,
    // name the same record.
    EXPECT_EQ(mutable_key::file_mtime_key(instance, "DIR/\xC3\x84\xCE\xA3.TXT"), expected);
    // The same path of another working copy is another record.
    auto other = instance;
    other[15] ^= 1;
    EXPECT_NE(mutable_key::file_mtime_key(other, "dir/\xC3\xA4\xCF\x83.txt"), expected);
}
