// Reading the pieces of a revision state through the content seam: the
// mapping of store failures, the layouts told apart by size, and absent
// pieces answered without a read.
#include <gtest/gtest.h>

#include <map>

#include "varn_revision/state/legacy_name_table.hpp"
#include "varn_revision/state/store_reads.hpp"

using namespace varn_revision;
using varn_base::Address;
using varn_base::Hash;
namespace kind = varn_error_set::kind;

namespace {

struct MemoryStore {
    std::map<Address, std::vector<uint8_t>> content;
    int reads = 0;
    bool slow = false;

    Hash put(std::vector<uint8_t> bytes) {
        Hash h = Hash::of(bytes);
        content[Address::from_hash(h)] = std::move(bytes);
        return h;
    }
    immutable::ContentReader reader() {
        return [this](const Address& a, uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
            ++reads;
            if (slow) return varn_error_set::fail(kind::SlowDown{});
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(kind::AddressNotFound{a});
            if (it->second.size() > max)
                return varn_error_set::fail(kind::Oversized{
                    fmt::format("fragment size_content {} exceeds caller-supplied max {}", it->second.size(), max)});
            return it->second;
        };
    }
};

void put_u32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void put_u64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put_u32(v, at, uint32_t(x));
    put_u32(v, at + 4, uint32_t(x >> 32));
}
Hash missing() {
    Hash h;
    h.bytes.fill(0x42);
    return h;
}
std::vector<uint8_t> state_record() {
    std::vector<uint8_t> b(320, 0);
    put_u32(b, 0, 0xD37A208E);
    put_u32(b, 4, 2);
    return b;
}
std::string newest_context(const varn_error_set::ErrorValue& e) {
    return std::string(e.trace().locations().back().context_text());
}

}  // namespace

TEST(StateStoreReads, StateRecordFailuresAreMapped) {
    MemoryStore store;
    auto empty = state::read_state_record(store.reader(), Hash{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->header, state::StateHeader{});
    EXPECT_EQ(store.reads, 0);

    auto good = state::read_state_record(store.reader(), store.put(state_record()));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->header.version(), 2u);

    auto absent = state::read_state_record(store.reader(), missing());
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<kind::NotFound>());

    for (size_t size : {319, 321}) {
        auto record = state_record();
        record.resize(size);
        auto wrong = state::read_state_record(store.reader(), store.put(record));
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().to_string(), "Failed to read state data");
    }

    auto corrupt = state_record();
    corrupt[3] = 0;
    EXPECT_EQ(state::read_state_record(store.reader(), store.put(corrupt)).error().to_string(), "Corrupt header");

    store.slow = true;
    auto slow = state::read_state_record(store.reader(), missing());
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().is<kind::SlowDown>());
    // The store's trace, not extended here: its own location and the read's context.
    EXPECT_EQ(newest_context(slow.error()), "reading immutable data");
}

TEST(StateStoreReads, TreeRecord) {
    MemoryStore store;
    auto empty = state::read_tree_record(store.reader(), Hash{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, state::TreeRecord::empty_tree());
    EXPECT_EQ(store.reads, 0);

    auto absent = state::read_tree_record(store.reader(), missing());
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<kind::AddressNotFound>());
    EXPECT_EQ(newest_context(absent.error()), "Failed to deserialize tree");

    std::vector<uint8_t> short_tree(287, 0);
    auto wrong = state::read_tree_record(store.reader(), store.put(short_tree));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Failed to deserialize tree: unexpected size: slice 288 vs content 287");
    std::vector<uint8_t> long_tree(289, 0);
    auto longer = state::read_tree_record(store.reader(), store.put(long_tree));
    ASSERT_FALSE(longer.has_value());
    EXPECT_TRUE(longer.error().is<kind::Oversized>());

    std::vector<uint8_t> bad_magic(288, 0);
    EXPECT_EQ(state::read_tree_record(store.reader(), store.put(bad_magic)).error().to_string(), "Tree corrupt header");
}

TEST(StateStoreReads, BlockLists) {
    MemoryStore store;
    EXPECT_TRUE(state::read_block_list(store.reader(), Hash{}, 5)->empty());
    EXPECT_EQ(store.reads, 0);
    auto list = state::read_block_list(store.reader(), store.put(std::vector<uint8_t>(96, 7)), 5);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 160u);
    auto absent = state::read_block_list(store.reader(), missing(), 5);
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<kind::AddressNotFound>());
    EXPECT_EQ(newest_context(absent.error()), "Failed to deserialize node block list");
}

TEST(StateStoreReads, NodeBlocksByLayout) {
    MemoryStore store;
    int legacy_calls = 0;
    state::NameTable legacy = state::NameTable::empty();
    put_u64(legacy.entries, 5 * 16, 5);
    legacy.data = {3, 0, 0, 0, 'o', 'l', 'd'};
    state::LegacyNamesSource source = [&]() -> std::expected<const state::NameTable*, EngineError> {
        ++legacy_calls;
        return &legacy;
    };

    auto empty0 = state::read_node_block(store.reader(), Hash{}, 0, source);
    ASSERT_TRUE(empty0.has_value());
    EXPECT_EQ(empty0->data->used(), 1u);
    EXPECT_TRUE(empty0->names.has_value());
    EXPECT_FALSE(empty0->from_storage);
    EXPECT_EQ(store.reads, 0);

    std::vector<uint8_t> current(49280, 0);
    put_u32(current, 0, 0xFFFFFFFF);
    auto c = state::read_node_block(store.reader(), store.put(current), 4, source);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->data->flags(), 0x10006u);
    EXPECT_FALSE(c->names.has_value());
    EXPECT_TRUE(c->from_storage);

    std::vector<uint8_t> newer(49280, 0);
    put_u32(newer, 20, 2);
    store.reads = 0;
    auto refused = state::read_node_block(store.reader(), store.put(newer), 4, source);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "New revision state node block format encountered, please update your wyv client: version 2");
    EXPECT_EQ(store.reads, 1);  // the older sizes are not tried

    std::vector<uint8_t> inline_names(65440, 0);
    inline_names[32 + 20] = 'x';
    inline_names[32 + 63] = 1;
    auto plain = state::read_node_block(store.reader(), store.put(inline_names), 4, source);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(legacy_calls, 0);  // no record needs the legacy table
    ASSERT_TRUE(plain->names.has_value());
    EXPECT_EQ(std::string(plain->names->bytes.begin(), plain->names->bytes.end()), "x");
    inline_names[32 + 128] = 0x04;
    put_u64(inline_names, 32 + 128 + 20, 5);
    auto external = state::read_node_block(store.reader(), store.put(inline_names), 4, source);
    ASSERT_TRUE(external.has_value());
    EXPECT_EQ(legacy_calls, 1);
    EXPECT_EQ(std::string(external->names->bytes.begin(), external->names->bytes.end()), "xold");

    std::vector<uint8_t> v2(45184, 0);
    put_u32(v2, 128, 0x8100);
    store.reads = 0;
    auto converted = state::read_node_block(store.reader(), store.put(v2), 4, source);
    ASSERT_TRUE(converted.has_value());
    EXPECT_TRUE(converted->converted_v2);
    EXPECT_EQ(converted->data->node(0).flags, 0x8008);
    EXPECT_EQ(store.reads, 3);

    auto odd = state::read_node_block(store.reader(), store.put(std::vector<uint8_t>(100, 1)), 4, source);
    ASSERT_FALSE(odd.has_value());
    EXPECT_TRUE(odd.error().is<kind::Internal>());
    EXPECT_EQ(odd.error().to_string(), "Deserialize node block failed: unexpected size: slice 45184 vs content 100");
}

// Only a piece of another size sends the loader on to the older layouts: a
// missing piece, an overloaded store or a lost connection ends the load after
// one read with its kind kept, so the caller's retry and back-off see it.
TEST(StateStoreReads, NodeBlockReadFailuresAreNotLayoutMisses) {
    struct Case {
        const char* name;
        std::expected<std::vector<uint8_t>, StoreError> (*failure)();
        bool (*is)(const EngineError&);
    };
    const Case cases[] = {
        {"missing",
         []() -> std::expected<std::vector<uint8_t>, StoreError> {
             return varn_error_set::fail(kind::AddressNotFound{Address::from_hash(missing())});
         },
         [](const EngineError& e) { return e.is<kind::AddressNotFound>(); }},
        {"slow down", []() -> std::expected<std::vector<uint8_t>, StoreError> { return varn_error_set::fail(kind::SlowDown{}); },
         [](const EngineError& e) { return e.is<kind::SlowDown>(); }},
        {"disconnected",
         []() -> std::expected<std::vector<uint8_t>, StoreError> { return varn_error_set::fail(kind::Disconnected{}); },
         [](const EngineError& e) { return e.is<kind::Disconnected>(); }},
    };
    state::LegacyNamesSource no_legacy = []() -> std::expected<const state::NameTable*, EngineError> {
        return nullptr;
    };
    for (const auto& c : cases) {
        int reads = 0;
        immutable::ContentReader failing = [&](const Address&,
                                               uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
            ++reads;
            return c.failure();
        };
        auto loaded = state::read_node_block(failing, missing(), 3, no_legacy);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_TRUE(c.is(loaded.error())) << c.name << ": " << loaded.error().to_string();
        EXPECT_EQ(newest_context(loaded.error()), "Deserialize node block failed") << c.name;
        EXPECT_EQ(reads, 1) << c.name;
    }
}

TEST(StateStoreReads, BlockNamesUpToFourMebibytes) {
    MemoryStore store;
    EXPECT_TRUE(state::read_block_names(store.reader(), Hash{})->bytes.empty());
    EXPECT_EQ(store.reads, 0);
    auto full = state::read_block_names(store.reader(), store.put(std::vector<uint8_t>(4194304, 'a')));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->bytes.size(), 4194304u);
    auto over = state::read_block_names(store.reader(), store.put(std::vector<uint8_t>(4194305, 'a')));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "Oversized: fragment size_content 4194305 exceeds caller-supplied max 4194304");
    EXPECT_EQ(newest_context(over.error()), "Deserialize deprecated name table failed");
    // The store's kind survives the context, so a caller can back off.
    EXPECT_TRUE(over.error().is<kind::Oversized>());
    store.slow = true;
    auto slow = state::read_block_names(store.reader(), missing());
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().is<kind::SlowDown>()) << slow.error().to_string();
    EXPECT_EQ(newest_context(slow.error()), "Deserialize deprecated name table failed");
}

TEST(StateStoreReads, LegacyNameTable) {
    MemoryStore store;
    auto empty = state::read_legacy_name_table(store.reader(), Hash{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->entries.size(), 3943u * 16);

    std::vector<uint8_t> entries(100 * 16, 0);
    put_u64(entries, 7 * 16, 7);
    std::vector<uint8_t> data = {2, 0, 0, 0, 'h', 'i'};
    std::vector<uint8_t> descriptor(104, 0xEE);
    Hash e = store.put(entries), d = store.put(data);
    std::copy(e.bytes.begin(), e.bytes.end(), descriptor.begin() + 16);
    std::copy(d.bytes.begin(), d.bytes.end(), descriptor.begin() + 64);
    auto table = state::read_legacy_name_table(store.reader(), store.put(descriptor));
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ(table->entries.size(), 3943u * 16);  // 100 slots extended
    EXPECT_EQ(nametable::lookup(*table, 7), "hi");

    auto absent = state::read_legacy_name_table(store.reader(), missing());
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(newest_context(absent.error()), "deserializing name table");
    store.content.erase(Address::from_hash(e));
    auto no_entries = state::read_legacy_name_table(store.reader(), store.put(descriptor));
    ASSERT_FALSE(no_entries.has_value());
    EXPECT_EQ(newest_context(no_entries.error()), "reading name table entry buffer");
    store.put(entries);
    store.content.erase(Address::from_hash(d));
    auto no_data = state::read_legacy_name_table(store.reader(), store.put(descriptor));
    ASSERT_FALSE(no_data.has_value());
    EXPECT_EQ(newest_context(no_data.error()), "reading name table data buffer");
}

TEST(StateStoreReads, FileMetadataBlocksInEitherLayout) {
    MemoryStore store;
    auto empty = state::read_file_metadata_block(store.reader(), Hash{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(store.reads, 0);

    std::vector<uint8_t> current(65568, 3);
    auto c = state::read_file_metadata_block(store.reader(), store.put(current));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(state::file_metadata_flags(*c), 0x03030303u & 0x1000Eu);

    std::vector<uint8_t> older(65440, 5);
    auto o = state::read_file_metadata_block(store.reader(), store.put(older));
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->bytes()[8], 0);
    EXPECT_EQ(o->bytes()[65567], 0);
    EXPECT_EQ(o->bytes()[65439], 5);

    struct Case {
        size_t size;
        const char* text;
    };
    const Case cases[] = {
        {100, "Failed to deserialize file metadata block: reading immutable data: unexpected size: slice 65568 vs content 100"},
        {70000, "Failed to deserialize file metadata block: Oversized: fragment size_content 70000 exceeds caller-supplied max 65568"},
    };
    for (const auto& cs : cases) {
        store.reads = 0;
        auto bad = state::read_file_metadata_block(store.reader(), store.put(std::vector<uint8_t>(cs.size, 1)));
        ASSERT_FALSE(bad.has_value());
        EXPECT_TRUE(bad.error().is<kind::Internal>());
        EXPECT_EQ(bad.error().to_string(), cs.text);
    }
    EXPECT_EQ(store.reads, 1);  // a larger piece is not read again in the older layout
}

TEST(StateStoreReads, SmallPieces) {
    MemoryStore store;
    EXPECT_TRUE(state::read_link_list(store.reader(), Hash{})->empty());
    EXPECT_TRUE(state::read_delta_block(store.reader(), Hash{})->empty());
    EXPECT_TRUE(state::read_link_merge_state(store.reader(), Hash{})->empty());
    EXPECT_EQ(store.reads, 0);

    EXPECT_EQ(state::read_link_list(store.reader(), store.put(std::vector<uint8_t>(152, 1)))->size(), 2u);
    EXPECT_EQ(state::read_delta_block(store.reader(), store.put(std::vector<uint8_t>(25, 1)))->size(), 25u);

    struct Case {
        std::string text;
        std::string got;
    };
    const Case cases[] = {
        {"Failed to read state data", state::read_link_list(store.reader(), missing()).error().to_string()},
        {"Failed to deserialize delta block", state::read_delta_block(store.reader(), missing()).error().to_string()},
        {"Failed to read link merge state", state::read_link_merge_state(store.reader(), missing()).error().to_string()},
    };
    const std::string cause = ": Address not found: " + Address::from_hash(missing()).to_text();
    for (const auto& c : cases) EXPECT_EQ(c.got, c.text + cause);
}
