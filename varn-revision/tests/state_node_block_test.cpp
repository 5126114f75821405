// Node records, node blocks in the current and the two older layouts, block
// names, slots and the legacy name table, against hand-built byte images.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/legacy_name_table.hpp"
#include "varn_revision/state/node_block.hpp"

using namespace varn_revision;
using node::Node;
using node::NodeBlockData;
using varn_base::Hash;

namespace {

void put(std::span<uint8_t> image, size_t offset, std::initializer_list<uint8_t> raw) {
    std::copy(raw.begin(), raw.end(), image.begin() + offset);
}
void fill(std::span<uint8_t> image, size_t offset, size_t n, uint8_t v) { std::fill_n(image.begin() + offset, n, v); }
void put_u16(std::span<uint8_t> image, size_t offset, uint16_t v) { put(image, offset, {uint8_t(v), uint8_t(v >> 8)}); }
void put_u32(std::span<uint8_t> image, size_t offset, uint32_t v) {
    put(image, offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void put_u64(std::span<uint8_t> image, size_t offset, uint64_t v) {
    put_u32(image, offset, uint32_t(v));
    put_u32(image, offset + 4, uint32_t(v >> 32));
}
std::string bytes_text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
    return std::span<const uint8_t, N>(v.data(), N);
}

// One current-layout record, field by field.
void put_record(std::vector<uint8_t>& block, size_t slot, uint16_t flags, uint32_t child, uint32_t parent,
                uint32_t sibling, uint32_t name_offset, uint32_t name_length) {
    const size_t r = 128 + 96 * slot;
    put_u16(block, r, flags);
    put_u32(block, r + 8, child);
    put_u32(block, r + 12, parent);
    put_u32(block, r + 16, sibling);
    put_u32(block, r + 20, name_offset);
    put_u32(block, r + 24, name_length);
}

}  // namespace

// ---- node records ----

TEST(NodeRecordFormat, DecodesAndEncodesEveryField) {
    std::vector<uint8_t> r(96);
    put(r, 0, {0x11, 0x80, 0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD});
    put(r, 8, {0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x05, 0, 0, 0, 0x06, 0, 0, 0, 0x07, 0, 0, 0});
    put(r, 32, {0xC2, 0x94, 0xD3, 0x38, 0x05, 0x80, 0x06, 0x2D});
    put(r, 40, {0x00, 0x10, 0, 0, 0, 0, 0, 0});
    fill(r, 48, 32, 0x9A);
    fill(r, 80, 16, 0x9B);
    Node n = Node::decode(r.data());
    EXPECT_EQ(n.flags, 0x8011);
    EXPECT_EQ(n.mode, 1);
    EXPECT_EQ(n._unused, 0xDDCCBBAAu);
    EXPECT_EQ(n.child, 2u);
    EXPECT_EQ(n.parent, 3u);
    EXPECT_EQ(n.sibling, 4u);
    EXPECT_EQ(n.name_offset, 5u);
    EXPECT_EQ(n.name_length, 6u);
    EXPECT_EQ(n.reserved, 7u);
    EXPECT_EQ(n.name_hash, 0x2D06800538D394C2u);  // the empty name's hash
    EXPECT_EQ(n.size, 4096u);
    EXPECT_EQ(n.address.hash.bytes[31], 0x9A);
    EXPECT_EQ(n.address.context.bytes[0], 0x9B);
    std::vector<uint8_t> back(96);
    n.encode(back.data());
    EXPECT_EQ(back, r);
    EXPECT_EQ(n.debug_string().substr(0, 60), "Node { flags: 32785, mode: 1, _unused: 3721182122, child: 2,");
}

TEST(NodeRecordFormat, NameHashIgnoresCase) {
    EXPECT_EQ(node_name_hash(""), 0x2D06800538D394C2u);
    EXPECT_EQ(node_name_hash("Readme"), node_name_hash("README"));
    EXPECT_EQ(node_name_hash("ÄRGER"), node_name_hash("ärger"));
    EXPECT_NE(node_name_hash("Readme"), node_name_hash("Readme2"));
}

TEST(NodeIds, BlockAndSlot) {
    EXPECT_EQ(node::block_of(511), 0u);
    EXPECT_EQ(node::slot_of(511), 511u);
    EXPECT_EQ(node::block_of(512), 1u);
    EXPECT_EQ(node::slot_of(512), 0u);
    EXPECT_EQ(node::make_id(3, 7), (3u << 9) | 7u);
    EXPECT_TRUE(node::ends_chain(0));
    EXPECT_TRUE(node::ends_chain(node::INVALID));
}

// ---- current layout ----

TEST(NodeBlockFormat, CurrentLayoutDecodes) {
    std::vector<uint8_t> stored(49280);
    put(stored, 0, {0xFF, 0xFF, 0xFF, 0xFF});
    put(stored, 4, {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0});
    fill(stored, 24, 8, 0xD1);
    fill(stored, 32, 32, 0x5E);
    fill(stored, 64, 64, 0xD2);
    put_record(stored, 1, 0x0001, 0, 0, 0, 0, 6);
    auto b = node::decode_node_block(fixed<49280>(stored));
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    NodeBlockData& d = **b;
    EXPECT_EQ(d.flags(), 0x10006u);
    EXPECT_EQ(d.used(), 3u);
    EXPECT_EQ(d.free_count(), 1u);
    EXPECT_EQ(d.free_head(), 2u);
    EXPECT_EQ(d.next_free_block(), node::INVALID);
    EXPECT_EQ(d.version(), 0u);  // version 0 loads like 1 and is kept
    EXPECT_EQ(d.name_table_hash().bytes[0], 0x5E);
    EXPECT_EQ(d.node(1).name_length, 6u);
    // Reserved bytes stay as read.
    EXPECT_TRUE(std::equal(d.bytes.begin() + 4, d.bytes.end(), stored.begin() + 4));
}

TEST(NodeBlockFormat, NewerVersionsAreRefused) {
    for (uint32_t version : {2u, 3u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> stored(49280);
        put_u32(stored, 20, version);
        auto b = node::decode_node_block(fixed<49280>(stored));
        ASSERT_FALSE(b.has_value());
        EXPECT_TRUE(b.error().is<varn_error_set::kind::Internal>());
        EXPECT_EQ(b.error().to_string(),
                  "New revision state node block format encountered, please update your wyv client: version " +
                      std::to_string(version));
    }
}

TEST(NodeBlockFormat, NewEmptyBlocks) {
    auto b0 = NodeBlockData::new_empty(0);
    auto b3 = NodeBlockData::new_empty(3);
    EXPECT_EQ(b0->used(), 1u);
    EXPECT_EQ(b3->used(), 0u);
    std::vector<uint8_t> expected(49280);
    put(expected, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0});
    EXPECT_TRUE(std::equal(b3->bytes.begin(), b3->bytes.end(), expected.begin()));
}

// ---- the 45,184-byte layout ----

TEST(NodeBlockFormat, V2LayoutConverts) {
    std::vector<uint8_t> old(45184);
    put(old, 0, {0x0F, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x09, 0, 0, 0});
    fill(old, 20, 12, 0xE1);  // not read
    fill(old, 32, 32, 0x4C);
    fill(old, 64, 64, 0xE2);  // not read
    struct Case {
        uint32_t old_flags;
        uint16_t flags;
        uint16_t mode;
        uint32_t child;
    };
    const Case cases[] = {
        {0x00008100, 0x8008, 0, 77}, {0x00000011, 0x0001, 1, 0},  {0x07FF0000, 0x7FF0, 0, 77},
        {0x00000101, 0x8001, 0, 0},  {0x00018000, 0x0018, 0, 77}, {0x00000010, 0x0000, 1, 77},
        {0xF8007EFC, 0x0000, 1, 77},  // only dropped bits (and the mode bit)
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const size_t r = 128 + 88 * i;
        put_u32(old, r, cases[i].old_flags);
        put_u32(old, r + 4, 77);
        put(old, r + 8, {0x0A, 0, 0, 0, 0x0B, 0, 0, 0, 0x0C, 0, 0, 0, 0x0D, 0, 0, 0});
        put_u64(old, r + 24, 0x1122334455667788);
        put_u64(old, r + 32, 99);
        fill(old, r + 40, 48, uint8_t(0x30 + i));
    }
    auto b = node::decode_v2_node_block(fixed<45184>(old));
    EXPECT_EQ(b->flags(), 0x6u);
    EXPECT_EQ(b->used(), 5u);
    EXPECT_EQ(b->free_count(), 1u);
    EXPECT_EQ(b->free_head(), 3u);
    EXPECT_EQ(b->next_free_block(), 9u);
    EXPECT_EQ(b->version(), 1u);
    EXPECT_EQ(b->name_table_hash().bytes[5], 0x4C);
    EXPECT_TRUE(std::all_of(b->bytes.begin() + 24, b->bytes.begin() + 32, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(b->bytes.begin() + 64, b->bytes.begin() + 128, [](uint8_t v) { return v == 0; }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        Node n = b->node(i);
        EXPECT_EQ(n.flags, cases[i].flags) << i;
        EXPECT_EQ(n.mode, cases[i].mode) << i;
        EXPECT_EQ(n.child, cases[i].child) << i;
        EXPECT_EQ(n.parent, 0x0Au);
        EXPECT_EQ(n.sibling, 0x0Bu);
        EXPECT_EQ(n.name_offset, 0x0Cu);
        EXPECT_EQ(n.name_length, 0x0Du);
        EXPECT_EQ(n.name_hash, 0x1122334455667788u);  // kept, not recomputed
        EXPECT_EQ(n.size, 99u);
        EXPECT_EQ(n.address.context.bytes[15], uint8_t(0x30 + i));
        EXPECT_EQ(n._unused, 0u);
        EXPECT_EQ(n.reserved, 0u);
    }
    EXPECT_EQ(node::convert_v2(fixed<45184>(old))->flags(), 0xFu);  // the conversion alone does not mask
}

// ---- the 65,440-byte layout and the legacy name table ----

namespace {

struct LegacyTableBuilder {
    state::NameTable table = state::NameTable::empty();
    // Places `name` under `key` at the slot the key probes to first, or at
    // `slot` when given (to build collisions).
    void add(uint64_t key, std::string_view name, std::optional<size_t> slot = std::nullopt) {
        size_t slots = table.entries.size() / 16;
        size_t at = slot ? *slot : key % slots;
        put_u64(table.entries, at * 16, key);
        put_u64(table.entries, at * 16 + 8, table.data.size());
        size_t o = table.data.size();
        table.data.resize(o + 4 + name.size());
        put_u32(table.data, o, uint32_t(name.size()));
        std::copy(name.begin(), name.end(), table.data.begin() + o + 4);
    }
};

std::vector<uint8_t> inline_block() {
    std::vector<uint8_t> old(65440);
    put(old, 0, {0x07, 0, 0, 0, 0x06, 0, 0, 0, 0x00, 0, 0, 0, 0x00, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    fill(old, 20, 12, 0xE3);  // not read
    return old;
}
void put_inline(std::vector<uint8_t>& old, size_t slot, uint16_t flags, std::string_view name) {
    const size_t r = 32 + 128 * slot;
    put_u16(old, r, flags);
    put_u16(old, r + 2, 0x0100);
    fill(old, r + 4, 4, 0xE4);  // not read
    put(old, r + 8, {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0});
    std::copy(name.begin(), name.end(), old.begin() + r + 20);
    old[r + 63] = uint8_t(name.size());
    put_u64(old, r + 72, 1234);
    fill(old, r + 80, 48, 0x77);
}
void put_external(std::vector<uint8_t>& old, size_t slot, uint64_t key1, uint64_t key2) {
    put_inline(old, slot, node::kExternalNameFlag, "");
    const size_t r = 32 + 128 * slot;
    put_u64(old, r + 20, key1);
    put_u64(old, r + 64, key2);
}

}  // namespace

TEST(NodeBlockFormat, InlineNameLayoutConverts) {
    auto old = inline_block();
    const std::string longest(43, 'x');
    put_inline(old, 0, 0x0000, "");
    put_inline(old, 1, 0x0001, "Readme");
    put_inline(old, 2, 0x0001, longest);
    put_external(old, 3, 1111, 2222);  // first key absent, second present
    put_external(old, 4, 3333, 4444);  // both absent
    put_external(old, 5, 5555, 2222);  // first present
    put_inline(old, 510, 0x0001, "last");
    LegacyTableBuilder legacy;
    legacy.add(2222, "second-key name");
    legacy.add(5555, "first-key name");
    EXPECT_TRUE(node::inline_block_needs_legacy_names(fixed<65440>(old)));

    auto converted = node::convert_inline_names(fixed<65440>(old), legacy.table);
    ASSERT_TRUE(converted.has_value()) << converted.error().to_string();
    const NodeBlockData& b = *converted->data;
    const auto& names = converted->names;
    EXPECT_EQ(b.flags(), 0x10006u);
    EXPECT_EQ(b.used(), 6u);
    EXPECT_EQ(b.next_free_block(), node::INVALID);
    EXPECT_EQ(b.version(), 1u);
    EXPECT_TRUE(b.name_table_hash().is_zero());
    EXPECT_EQ(b.node(511), Node{});

    const char* expected[] = {"", "Readme", longest.c_str(), "second-key name", "", "first-key name"};
    uint32_t previous_offset = 0;
    for (size_t s = 0; s < 6; ++s) {
        Node n = b.node(s);
        auto name = node::node_name(b, names, s);
        ASSERT_TRUE(name.has_value()) << s;
        EXPECT_EQ(*name, expected[s]) << s;
        EXPECT_EQ(n.name_hash, node_name_hash(expected[s])) << s;
        EXPECT_GE(n.name_offset, previous_offset);
        previous_offset = n.name_offset;
        EXPECT_EQ(n.mode, 0x0100);
        EXPECT_EQ(n._unused, 0u);
        EXPECT_EQ(n.child, 1u);
        EXPECT_EQ(n.parent, 2u);
        EXPECT_EQ(n.sibling, 3u);
        EXPECT_EQ(n.size, 1234u);
        EXPECT_EQ(n.address.hash.bytes[0], 0x77);
    }
    EXPECT_EQ(b.node(0).name_offset, 0u);
    EXPECT_EQ(b.node(0).name_length, 0u);
    EXPECT_EQ(b.node(4).name_hash, 0x2D06800538D394C2u);
    // Every record is converted, in use or not: an all-zero one gets the empty name.
    EXPECT_EQ(b.node(100).name_offset, b.node(6).name_offset);
    EXPECT_EQ(*node::node_name(b, names, 510), "last");
    EXPECT_EQ(bytes_text(names.bytes), "Readme" + longest + "second-key namefirst-key namelast");
}

TEST(NodeBlockFormat, InlineNameLayoutRefusals) {
    struct Case {
        size_t length;
        std::vector<uint8_t> name;
        const char* text;
    };
    const Case cases[] = {
        {44, std::vector<uint8_t>(43, 'a'), "Inline node name length 44 exceeds 43 bytes in slot 7"},
        {255, std::vector<uint8_t>(43, 'a'), "Inline node name length 255 exceeds 43 bytes in slot 7"},
        {2, {0xC3, 0x28}, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        {1, {0xE2}, "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto old = inline_block();
        put_inline(old, 7, 0, "");
        std::copy(c.name.begin(), c.name.end(), old.begin() + 32 + 128 * 7 + 20);
        old[32 + 128 * 7 + 63] = uint8_t(c.length);
        EXPECT_FALSE(node::inline_block_needs_legacy_names(fixed<65440>(old)));
        auto converted = node::convert_inline_names(fixed<65440>(old), state::NameTable::empty());
        ASSERT_FALSE(converted.has_value()) << c.text;
        EXPECT_TRUE(converted.error().is<varn_error_set::kind::Internal>());
        EXPECT_EQ(converted.error().to_string(), c.text);
    }
}

TEST(NodeBlockFormat, ConvertedLegacyNamesAreBounded) {
    auto old = inline_block();
    put_external(old, 0, 10, 0);
    LegacyTableBuilder legacy;
    legacy.add(10, std::string(1000, 'n'));
    auto ok = node::convert_inline_names(fixed<65440>(old), legacy.table);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->names.bytes.size(), 1000u);

    LegacyTableBuilder huge;
    huge.add(10, std::string(1001, 'n'));
    auto refused = node::convert_inline_names(fixed<65440>(old), huge.table);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<varn_error_set::kind::Oversized>());
    EXPECT_EQ(refused.error().to_string(), "Oversized: node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000");
}

TEST(LegacyNameTable, Lookup) {
    LegacyTableBuilder t;
    const size_t slots = 3943;
    t.add(7, "seven");
    t.add(7 + slots, "collides", 8);  // probes on past slot 7 to slot 8
    t.add(slots - 1 + slots, "wraps", 0);  // starts at the last slot, wraps to 0
    put_u64(t.table.entries, (slots - 1) * 16, 99);  // last slot taken by another key
    EXPECT_EQ(nametable::lookup(t.table, 7), "seven");
    EXPECT_EQ(nametable::lookup(t.table, 7 + slots), "collides");
    EXPECT_EQ(nametable::lookup(t.table, 2 * slots - 1), "wraps");
    EXPECT_EQ(nametable::lookup(t.table, 12345), "");  // absent: stops at an empty slot

    // Key 0 marks empty slots: it names nothing, even when an empty slot's
    // offset points at a valid name.
    EXPECT_EQ(nametable::lookup(t.table, 0), "");

    // Offsets and lengths outside the data buffer, and bytes that are not
    // UTF-8, give the empty name.
    LegacyTableBuilder bad;
    bad.add(1, "abc");
    put_u64(bad.table.entries, 1 * 16 + 8, 5);  // offset past the data
    bad.add(2, "abc");
    put_u32(bad.table.data, 7, 1000);  // length past the data
    bad.add(3, "\xC3\x28");
    bad.add(4, "ok");
    put_u64(bad.table.entries, 4 * 16 + 8, 0xFFFFFFFFFFFFFFFE);  // o + 4 overflows
    for (uint64_t key : {1, 2, 3, 4}) EXPECT_EQ(nametable::lookup(bad.table, key), "") << key;

    state::NameTable none;
    EXPECT_EQ(nametable::lookup(none, 5), "");
}

TEST(LegacyNameTable, FullTableWithoutTheKeyVisitsEverySlotOnce) {
    state::NameTable t;
    t.entries.resize(5 * 16);
    for (size_t i = 0; i < 5; ++i) put_u64(t.entries, i * 16, 100 + i);
    EXPECT_EQ(nametable::lookup(t, 42), "");
}

TEST(LegacyNameTable, EntryBufferFitsTheSlotCounts) {
    struct Case {
        size_t bytes, slots;
    };
    const Case cases[] = {
        {0, 3943},          {1600, 3943},          {63072, 3943},        {63088, 3943},
        {63089, 3943},      {63104, 33211},        {33211 * 16, 33211},  {26196523ull * 16, 26196523},
        {26196524ull * 16, 26196523},
    };
    for (const auto& c : cases) EXPECT_EQ(nametable::table_slots(c.bytes), c.slots) << c.bytes;
    std::vector<uint8_t> entries(1600, 0x01);
    nametable::fit_entry_buffer(entries);
    ASSERT_EQ(entries.size(), 3943u * 16);
    EXPECT_EQ(entries[1599], 0x01);
    EXPECT_EQ(entries[1600], 0x00);
    std::vector<uint8_t> exact(63088, 0x02);
    nametable::fit_entry_buffer(exact);
    EXPECT_EQ(exact.size(), 63088u);
}

// ---- names ----

TEST(NodeNames, Rules) {
    struct Case {
        std::string name;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"", true, ""},
        {".", true, ""},
        {"...", true, ""},
        {std::string(1000, 'a'), true, ""},
        {"..", false, "invalid arguments: invalid node name: .."},
        {"a/b", false, "invalid arguments: invalid node name: a/b"},
        {"a\\b", false, "invalid arguments: invalid node name: a\\b"},
        {std::string("\0x", 2), false, nullptr},
        {std::string(1001, 'a'), false, "Oversized: node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000"},
    };
    for (const auto& c : cases) {
        auto r = node::check_node_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name.size();
        if (!r && c.text) {
            EXPECT_EQ(r.error().to_string(), c.text);
        }
    }
    EXPECT_TRUE(node::check_node_name(std::string("a\0", 2)).has_value());  // only a leading NUL is refused
}

TEST(NodeNames, PushNameInPlaceAndAppend) {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    auto first = names.push_name(*b, "longname", 0, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (std::pair<uint32_t, uint32_t>{0, 8}));
    EXPECT_EQ(b->flags(), 0x4u);
    auto second = names.push_name(*b, "tail", 0, 0);
    EXPECT_EQ(*second, (std::pair<uint32_t, uint32_t>{8, 4}));

    b->set_flags(0);
    auto renamed = names.push_name(*b, "short", 0, 8);  // fits over the old bytes
    EXPECT_EQ(*renamed, (std::pair<uint32_t, uint32_t>{0, 5}));
    EXPECT_EQ(bytes_text(names.bytes), "shortametail");
    EXPECT_EQ(b->flags(), 0u);
    auto at_end = names.push_name(*b, "t", 8, 4);  // the old name ends the buffer: appended
    EXPECT_EQ(*at_end, (std::pair<uint32_t, uint32_t>{12, 1}));

    auto refused = names.push_name(*b, "a/b", 0, 0);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(names.bytes.size(), 13u);
}

TEST(NodeNames, PushNameStopsAtFourMebibytes) {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    names.bytes.assign(4194300, 'x');
    EXPECT_TRUE(names.push_name(*b, "abcd", 0, 0).has_value());
    names.bytes.resize(4194300);
    auto refused = names.push_name(*b, "abcde", 0, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Oversized: node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304");
    EXPECT_EQ(names.bytes.size(), 4194300u);
}

TEST(NodeNames, ReadingRefusesDamagedNames) {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    names.bytes = {'o', 'k', 0xC3, 0x28, 'a', '/', 'b'};
    struct Case {
        uint32_t offset, length;
        const char* text;
    };
    const Case cases[] = {
        {0, 2, nullptr},
        {0, 7, "Node name: invalid utf-8 sequence of 1 bytes from index 2"},
        {4, 3, "invalid arguments: invalid node name: a/b"},
        {2, 2, "Node name: invalid utf-8 sequence of 1 bytes from index 0"},
        {5, 3, "invalid arguments: node name offset 5 + length 3 exceeds name table size 7"},
        {0xFFFFFFFF, 2, "invalid arguments: node name offset 4294967295 + length 2 exceeds name table size 7"},
        {7, 0, nullptr},
    };
    for (const auto& c : cases) {
        Node n;
        n.name_offset = c.offset;
        n.name_length = c.length;
        b->set_node(4, n);
        auto name = node::node_name(*b, names, 4);
        EXPECT_EQ(name.has_value(), c.text == nullptr) << c.offset;
        if (!name && c.text) {
            EXPECT_EQ(name.error().to_string(), c.text);
        }
    }
}

TEST(NodeNames, CompactionKeepsLiveNames) {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        uint32_t id = node::grab_node_unused(*b, 1);
        auto [off, len] = *names.push_name(*b, name, 0, 0);
        Node n;
        n.name_offset = off;
        n.name_length = len;
        b->set_node(node::slot_of(id), n);
    }
    Node beta = b->node(1);
    auto [off, len] = *names.push_name(*b, "BETA-renamed", beta.name_offset, beta.name_length);
    beta.name_offset = off;
    beta.name_length = len;
    b->set_node(1, beta);
    EXPECT_EQ(bytes_text(names.bytes), "alphabetagammaBETA-renamed");

    b->set_flags(b->flags() | node::BlockFlags::SlotReleased);
    node::compact_names(*b, names);  // a released slot since: nothing done
    EXPECT_EQ(names.bytes.size(), 26u);

    b->set_flags(node::BlockFlags::NamesAppended | node::BlockFlags::FromInlineNames);
    node::compact_names(*b, names);
    EXPECT_EQ(bytes_text(names.bytes), "alphaBETA-renamedgamma");
    EXPECT_EQ(b->flags(), 0x10001u);
    EXPECT_EQ(*node::node_name(*b, names, 0), "alpha");
    EXPECT_EQ(*node::node_name(*b, names, 1), "BETA-renamed");
    EXPECT_EQ(*node::node_name(*b, names, 2), "gamma");
}

// ---- slots ----

TEST(NodeSlots, GrabAndRelease) {
    auto b = NodeBlockData::new_empty(3);
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 0));
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 1));
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 2));
    node::release_slot(*b, 3, 1);
    EXPECT_EQ(b->node(1).flags, 0x8000);
    EXPECT_EQ(b->node(1).sibling, node::INVALID);
    EXPECT_EQ(b->flags() & 0x8, 0x8u);
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 1));
    for (int i = 3; i < 6; ++i) node::grab_node_unused(*b, 3);
    node::release_slot(*b, 3, 2);
    node::release_slot(*b, 3, 5);
    EXPECT_EQ(node::free_list_slots(*b), (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 5));
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::make_id(3, 2));
    EXPECT_EQ(b->node(2), Node{});
}

TEST(NodeSlots, FullAndEmptiedBlocks) {
    auto b = NodeBlockData::new_empty(3);
    for (int i = 0; i < 512; ++i) node::grab_node_unused(*b, 3);
    auto before = b->bytes;
    EXPECT_EQ(node::grab_node_unused(*b, 3), node::INVALID);
    EXPECT_EQ(b->bytes, before);
    EXPECT_TRUE(b->is_full());
    node::release_slot(*b, 3, 100);
    EXPECT_EQ(b->flags() & 0x2, 0x2u);

    auto small = NodeBlockData::new_empty(3);
    node::grab_node_unused(*small, 3);
    node::grab_node_unused(*small, 3);
    node::release_slot(*small, 3, 0);
    node::release_slot(*small, 3, 1);
    EXPECT_EQ(small->used(), 0u);
    EXPECT_EQ(small->free_count(), 0u);
    EXPECT_EQ(small->free_head(), 0u);
    EXPECT_EQ(node::grab_node_unused(*small, 3), node::make_id(3, 0));  // from the bottom again

    auto root = NodeBlockData::new_empty(0);
    EXPECT_EQ(node::grab_node_unused(*root, 0), node::make_id(0, 1));
    node::release_slot(*root, 0, 1);
    EXPECT_EQ(root->used(), 1u);
    EXPECT_EQ(root->free_count(), 0u);
}

TEST(NodeSlots, DamagedFreeListsNeverHandOutALiveNode) {
    // The list's head is a live node (no released mark): the slot comes from
    // `used` instead and the live node is untouched.
    auto b = NodeBlockData::new_empty(2);
    for (int i = 0; i < 3; ++i) node::grab_node_unused(*b, 2);
    Node live;
    live.flags = 0x1;
    live.parent = 7;
    b->set_node(1, live);
    b->set_free_count(4);
    b->set_free_head(1);
    EXPECT_EQ(node::grab_node_unused(*b, 2), node::make_id(2, 3));
    EXPECT_EQ(b->node(1), live);

    // `used` below a live slot gives no slot at all.
    b->set_used(1);
    b->set_free_count(0);
    EXPECT_EQ(node::grab_node_unused(*b, 2), node::INVALID);
    EXPECT_EQ(b->node(1), live);

    // A released slot is not released twice (that would loop the list).
    auto c = NodeBlockData::new_empty(2);
    for (int i = 0; i < 4; ++i) node::grab_node_unused(*c, 2);
    node::release_slot(*c, 2, 2);
    node::release_slot(*c, 2, 2);
    EXPECT_EQ(c->free_count(), 1u);

    // A free list that loops is walked at most 512 links.
    Node freed;
    freed.flags = 0x8000;
    freed.sibling = 3;
    c->set_node(3, freed);
    freed.sibling = 2;
    c->set_node(2, freed);
    c->set_free_head(2);
    c->set_free_count(0xFFFFFFFF);
    EXPECT_EQ(node::free_list_slots(*c).size(), 512u);
}

TEST(NodeSlots, UntrustedUsedIsClamped) {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    names.bytes = {'a'};
    b->set_used(0xFFFFFFFF);
    b->set_flags(node::BlockFlags::NamesAppended);
    node::compact_names(*b, names);  // walks 512 slots, not 4 billion
    EXPECT_EQ(names.bytes.size(), 0u);  // every slot holds the empty name
    EXPECT_EQ(node::grab_node_unused(*b, 1), node::INVALID);
}

// ---- walks ----

TEST(ChildWalk, ParentAndCycleChecks) {
    node::ChildWalkCheck check(9);
    Node child;
    child.parent = 9;
    // A chain 1, 2, 3, 4, 2, ...: the repeat is caught.
    const uint32_t chain[] = {1, 2, 3, 4, 2, 3, 4, 2, 3, 4};
    std::optional<size_t> failed_at;
    for (size_t i = 0; i < std::size(chain); ++i) {
        auto r = node::check_parent(child, chain[i], 9, check);
        if (!r) {
            failed_at = i;
            EXPECT_TRUE(r.error().is<varn_error_set::kind::InvalidNodeHierarchy>());
            EXPECT_EQ(r.error().to_string(), fmt::format("Node {0} has parent {0} but was reached as a child of 9", chain[i]));
            break;
        }
    }
    EXPECT_TRUE(failed_at.has_value());

    node::ChildWalkCheck other(9);
    child.parent = 5;
    auto wrong = node::check_parent(child, 12, 9, other);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Node 12 has parent 5 but was reached as a child of 9");

    node::ChildWalkCheck saturating(1);
    saturating.power = 0x80000000u;
    saturating.steps = 0x80000000u;
    child.parent = 1;
    ASSERT_TRUE(node::check_parent(child, 2, 1, saturating).has_value());
    EXPECT_EQ(saturating.power, 0xFFFFFFFFu);
}

// ---- round trips ----

TEST(NodeBlockFormat, RoundTripsByteIdentical) {
    // A block written through the record and name operations, including
    // non-zero reserved bytes, the empty name, a 1000-byte name and two
    // spellings of one name.
    auto b = NodeBlockData::new_empty(0);
    fill(b->bytes, 24, 8, 0xAB);
    fill(b->bytes, 64, 64, 0xCD);
    node::NameTable names;
    const std::string long_name(1000, 'L');
    const std::string spelled[] = {"", long_name, "Readme.md", "README.MD"};
    for (const auto& name : spelled) {
        uint32_t id = node::grab_node_unused(*b, 0);
        auto [off, len] = *names.push_name(*b, name, 0, 0);
        Node n;
        n.flags = 0x0011;
        n._unused = 0x20000000;
        n.reserved = 0xFEEDFACE;
        n.name_offset = off;
        n.name_length = len;
        n.name_hash = node_name_hash(name);
        b->set_node(node::slot_of(id), n);
    }
    EXPECT_EQ(b->node(3).name_hash, b->node(4).name_hash);
    // What a store writes (flag bits 2 and 3, the names' hash), then a load.
    b->set_flags(b->flags() | 0xFFFF0003);
    const Hash names_hash = Hash::of(names.bytes);
    std::vector<uint8_t> stored = node::encode_node_block(*b, names_hash);
    EXPECT_EQ(stored[0], 0x04);
    EXPECT_TRUE(std::all_of(stored.begin() + 1, stored.begin() + 4, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(stored.begin() + 4, stored.begin() + 32, b->bytes.begin() + 4));
    EXPECT_TRUE(std::equal(stored.begin() + 64, stored.end(), b->bytes.begin() + 64));
    auto back = node::decode_node_block(fixed<49280>(stored));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->flags(), 0x4u);
    EXPECT_EQ((*back)->name_table_hash(), names_hash);
    EXPECT_TRUE(std::equal((*back)->bytes.begin(), (*back)->bytes.end(), stored.begin()));
    for (size_t s = 1; s <= 4; ++s) EXPECT_EQ(*node::node_name(**back, names, s), spelled[s - 1]);
}
