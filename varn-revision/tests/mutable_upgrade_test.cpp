// Sorting the entries of an untyped mutable store into item kinds: by the
// content their value names, and by the ids their value holds.
#include <gtest/gtest.h>

#include "state_tree_fixture.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/mutable_upgrade.hpp"
#include "varn_storage/keys.hpp"
#include "varn_testing/fixtures.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;
namespace local = varn_storage::local;
namespace upgrade = mutable_store;

namespace {

local::MutablePartition partition(uint8_t b) {
    local::MutablePartition p;
    p.fill(b);
    return p;
}

local::MutableEntry entry_with(const local::MutablePartition& p, const Hash& key, const local::MutableValue& value) {
    local::MutableEntry e;
    std::copy(p.begin(), p.end(), e.bytes.begin());
    std::copy(key.bytes.begin(), key.bytes.end(), e.bytes.begin() + 16);
    e.set_value(value);
    return e;
}

uint8_t kind_of(const local::MutableEntry& e) { return e.bytes[18]; }

struct MutableUpgrade : ::testing::Test {
    varn_testing::TempDir dir;
    std::shared_ptr<local::LocalMutableStore> store = open();

    std::shared_ptr<local::LocalMutableStore> open() {
        local::MutableStoreOptions o;
        o.root = dir.path();
        auto s = local::LocalMutableStore::open(std::move(o));
        EXPECT_TRUE(s.has_value());
        return *s;
    }
    // An entry written as the initial format kept it: the key as it is.
    void put_plain(const local::MutablePartition& p, const Hash& key, uint8_t fill) {
        local::MutableValue v;
        v.fill(fill);
        ASSERT_TRUE(store->store(p, key.bytes, key.bytes[2], v).has_value());
    }
};

}  // namespace

TEST_F(MutableUpgrade, LoadLocalEntryReadsTheKeyAsStored) {
    const Hash key = Hash::of("plain");
    auto missing = upgrade::load_local_entry(*store, partition(1), key.bytes);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<kind::AddressNotFound>());

    put_plain(partition(1), key, 0x5A);
    auto found = upgrade::load_local_entry(*store, partition(1), key.bytes);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)[31], 0x5A);
    // Another partition, and a key read with a kind folded in, are other entries.
    EXPECT_FALSE(upgrade::load_local_entry(*store, partition(2), key.bytes).has_value());
    EXPECT_FALSE(store->load(partition(1), key.bytes, uint32_t(key.bytes[2]) ^ 1).has_value());
    // An all-zero value is no entry.
    ASSERT_TRUE(store->store(partition(1), key.bytes, key.bytes[2], {}).has_value());
    EXPECT_FALSE(upgrade::load_local_entry(*store, partition(1), key.bytes).has_value());
}

TEST_F(MutableUpgrade, ImmutableValuesByWhatTheyName) {
    MemoryStore content;
    auto record = [&](std::initializer_list<std::pair<const char*, std::string>> entries) {
        MetadataBlob b;
        for (const auto& [k, v] : entries) b.set_bytes(k, std::string_view(v));
        return content.put(b.bytes());
    };
    TreeBuilder t;
    t.file(0, "f");
    const Hash state_sig = t.store(content);
    struct Case {
        const char* what;
        Hash value;
        uint8_t kind;
    } cases[] = {
        {"branch and repository keys", record({{"protect", std::string(1, '\1')}, {"description", "d"}}), 1},
        {"stack, any value", record({{"stack", ""}}), 1},
        {"parent of 16 bytes", record({{"parent", std::string(16, 'p')}}), 1},
        {"parent of 32 bytes only", record({{"parent", std::string(32, 'p')}}), 0},
        {"category not UTF-8, description", record({{"category", "\xff"}, {"description", "d"}}), 4},
        {"default branch", record({{"default-branch", std::string(16, 'b')}}), 4},
        {"an empty record", record({}), 0},
        {"a state record", state_sig, 3},
        {"other content", content.put(std::vector<uint8_t>(40, 7)), 0},
        {"nothing stored", Hash::of("absent"), 0},
    };
    for (const auto& c : cases) {
        auto e = entry_with(partition(1), Hash::of(c.what), c.value.bytes);
        e.bytes[18] = 0xEE;
        upgrade::classify_immutable_value(e, content.reader());
        EXPECT_EQ(kind_of(e), c.kind) << c.what;
        // Only the kind byte changes.
        auto expected = entry_with(partition(1), Hash::of(c.what), c.value.bytes);
        expected.bytes[18] = c.kind;
        EXPECT_EQ(e.bytes, expected.bytes) << c.what;
    }
}

TEST_F(MutableUpgrade, PlainValuesByTheIdsTheyHold) {
    const auto p = partition(3);
    local::MutableValue branch_id{}, repo_id{}, unknown{}, short_id{}, long_value{};
    branch_id.fill(0);
    for (int i = 0; i < 16; ++i) branch_id[i] = uint8_t(0x10 + i);
    for (int i = 0; i < 16; ++i) repo_id[i] = uint8_t(0x40 + i);
    for (int i = 0; i < 16; ++i) unknown[i] = uint8_t(0x70 + i);
    for (int i = 0; i < 8; ++i) short_id[i] = uint8_t(0xA0 + i);
    long_value.fill(0x33);
    auto id_of = [](const local::MutableValue& v) {
        varn_storage::Id16 id;
        std::copy(v.begin(), v.begin() + 16, id.begin());
        return id;
    };
    put_plain(p, varn_storage::mutable_key::pair_key("branch-metadata", p, id_of(branch_id)).hash, 1);
    put_plain(p, varn_storage::metadata_key_hash("repository-metadata", id_of(repo_id)).hash, 1);
    // Metadata for an id of 8 bytes: never looked up.
    put_plain(p, varn_storage::mutable_key::pair_key("branch-metadata", p, id_of(short_id)).hash, 1);
    // Branch metadata under another partition does not count.
    put_plain(partition(4), varn_storage::mutable_key::pair_key("branch-metadata", p, id_of(unknown)).hash, 1);

    struct Case {
        const char* what;
        local::MutableValue value;
        uint8_t kind;
    } cases[] = {{"branch name", branch_id, 2}, {"repository name", repo_id, 5}, {"unknown id", unknown, 0},
                 {"eight bytes", short_id, 0},  {"32 bytes", long_value, 0}};
    for (const auto& c : cases) {
        auto e = entry_with(p, Hash::of(c.what), c.value);
        e.bytes[18] = 0xEE;
        upgrade::classify_plain_value(e, *store);
        EXPECT_EQ(kind_of(e), c.kind) << c.what;
    }
}
