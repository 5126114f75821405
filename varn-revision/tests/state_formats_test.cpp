// Stored revision state formats against byte images built by hand here, not
// by the encoders under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/legacy_name_table.hpp"
#include "varn_revision/state/links.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/state/state_header.hpp"
#include "varn_revision/state/tree_record.hpp"

using namespace varn_revision;
using varn_base::Hash;

namespace {

void put(std::span<uint8_t> image, size_t offset, std::initializer_list<uint8_t> raw) {
    std::copy(raw.begin(), raw.end(), image.begin() + offset);
}
void fill(std::span<uint8_t> image, size_t offset, size_t n, uint8_t v) {
    std::fill_n(image.begin() + offset, n, v);
}
// Little-endian by hand, for fields whose value is computed by the test.
void put_u32(std::span<uint8_t> image, size_t offset, uint32_t v) {
    put(image, offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
Hash hash_of_byte(uint8_t v) {
    Hash h;
    h.bytes.fill(v);
    return h;
}
template <class T>
std::string display(const T& error) {
    return error.to_string();
}

// A version-2 state record with every field and both reserved areas set.
std::array<uint8_t, 320> state_fixture() {
    std::array<uint8_t, 320> b{};
    put(b, 0, {0x8E, 0x20, 0x7A, 0xD3});
    put(b, 4, {0x02, 0x00, 0x00, 0x00});
    put(b, 8, {0x1E, 0x00, 0x00, 0x00});
    for (size_t i = 12; i < 24; ++i) b[i] = uint8_t(0xA0 + i - 12);
    put(b, 24, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    fill(b, 32, 32, 0x11);
    fill(b, 64, 32, 0x22);
    fill(b, 96, 32, 0x33);
    fill(b, 128, 32, 0x44);
    fill(b, 160, 32, 0x55);
    fill(b, 192, 32, 0x66);
    fill(b, 224, 96, 0xEE);
    return b;
}

}  // namespace

// ---- state record ----

TEST(StateHeaderFormat, DecodesEveryFieldOfAHandBuiltRecord) {
    auto stored = state_fixture();
    auto decoded = state::decode_state_header(stored);
    ASSERT_TRUE(decoded.has_value()) << display(decoded.error());
    const auto& h = decoded->header;
    EXPECT_EQ(h.magic(), 0xD37A208Eu);
    EXPECT_EQ(h.version(), 2u);
    EXPECT_EQ(h.flags(), 0x1Eu);
    EXPECT_EQ(h.revision_number(), 0x0102030405060708u);
    EXPECT_EQ(h.parent(), hash_of_byte(0x11));
    EXPECT_EQ(h.other_parent(), hash_of_byte(0x22));
    EXPECT_EQ(h.tree_address(), hash_of_byte(0x33));
    EXPECT_EQ(h.metadata_address(), hash_of_byte(0x44));
    EXPECT_EQ(h.link_list_hash(), hash_of_byte(0x55));
    EXPECT_EQ(h.link_merge_state_address(), hash_of_byte(0x66));
    EXPECT_FALSE(decoded->update_name_hashes);
    EXPECT_FALSE(h.is_modified());
    EXPECT_TRUE(h.has_conflicts() && h.is_merge() && h.is_cherry_pick() && h.is_merging());
}

TEST(StateHeaderFormat, SignatureIsBlake3OfTheStoredBytes) {
    auto stored = state_fixture();
    auto decoded = state::decode_state_header(stored);
    ASSERT_TRUE(decoded.has_value());
    auto written = state::encode_state_header(decoded->header);
    EXPECT_EQ(written.bytes, stored);  // reserved bytes carried through unchanged
    // Computed with b3sum over the fixture's 320 bytes.
    EXPECT_EQ(state::state_signature(written).fmt_hex(),
              "2b03047377e30de7356e9b795a63f0e0ed9ef3750a1c9173b7e60209886894be");
}

TEST(StateHeaderFormat, LoadAndStoreMaskTheFlags) {
    auto stored = state_fixture();
    put(stored, 8, {0xFF, 0xFF, 0xFF, 0xFF});
    auto decoded = state::decode_state_header(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header.flags(), 0x1Eu);

    state::StateHeader h = decoded->header;
    h.mark_modified();
    h.set_flags_word(h.flags() | 0xFF00);
    auto written = state::encode_state_header(h);
    EXPECT_EQ(written.flags(), 0x1Eu);
}

TEST(StateHeaderFormat, VersionOneLoadsAndIsWrittenAsVersionTwo) {
    auto stored = state_fixture();
    put(stored, 4, {0x01, 0x00, 0x00, 0x00});
    auto decoded = state::decode_state_header(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->update_name_hashes);
    EXPECT_EQ(decoded->header.version(), 1u);  // kept in memory until stored
    auto written = state::encode_state_header(decoded->header);
    EXPECT_EQ(written.version(), 2u);
    EXPECT_TRUE(std::equal(written.bytes.begin() + 8, written.bytes.end(), stored.begin() + 8));
}

TEST(StateHeaderFormat, RefusalTexts) {
    struct Case {
        std::array<uint8_t, 4> magic;
        uint32_t version;
        const char* text;
    };
    const std::array<uint8_t, 4> good{0x8E, 0x20, 0x7A, 0xD3};
    const Case cases[] = {
        {good, 0, "Invalid format: 0"},
        {good, 3, "Upgrade format: 3"},
        {good, 4094, "Upgrade format: 4094"},
        {good, 4095, "Invalid format: 4095"},
        {good, 0xFFFFFFFF, "Invalid format: 4294967295"},
        {{0xD3, 0x7A, 0x20, 0x8E}, 2, "Corrupt header"},  // the magic big-endian
        {{0x8E, 0x20, 0x7A, 0xD2}, 99, "Corrupt header"},  // magic tested first
    };
    for (const auto& c : cases) {
        auto stored = state_fixture();
        put(stored, 0, {c.magic[0], c.magic[1], c.magic[2], c.magic[3]});
        put_u32(stored, 4, c.version);
        auto decoded = state::decode_state_header(stored);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_TRUE(decoded.error().is<varn_error_set::kind::Internal>());
        EXPECT_EQ(display(decoded.error()), c.text);
        // Located at the engine set's declaration site.
        ASSERT_EQ(decoded.error().trace().locations().size(), 1u);
        EXPECT_EQ(decoded.error().trace().locations()[0].file, std::string_view("varn-revision/src/errors/mod"));
    }
}

TEST(StateHeaderFormat, HeaderAccessors) {
    state::StateHeader h;
    h.set_flags_word(0x1F);
    h.set_other_parent(Hash{});
    EXPECT_EQ(h.flags(), 0x1Bu);

    h = {};
    h.set_other_parent(hash_of_byte(1));
    EXPECT_EQ(h.flags(), 0x05u);
    EXPECT_EQ(h.other_parent(), hash_of_byte(1));

    h = {};
    EXPECT_FALSE(h.set_revision_number(0));
    EXPECT_FALSE(h.is_modified());
    EXPECT_TRUE(h.set_revision_number(7));
    EXPECT_TRUE(h.is_modified());

    h = {};
    EXPECT_FALSE(h.clear_link_merge_state());
    EXPECT_FALSE(h.is_modified());
    h.set_link_merge_state_address(hash_of_byte(9));
    h.set_flags_word(0);
    EXPECT_TRUE(h.clear_link_merge_state());
    EXPECT_TRUE(h.is_modified());
    EXPECT_TRUE(h.link_merge_state_address().is_zero());

    h.set_flags_word(0x1F);
    h.clear_merge_flags();
    EXPECT_EQ(h.flags(), 0x01u);
    h.set_flags_word(0x1E);
    h.clear_merge_flags();
    EXPECT_EQ(h.flags(), 0u);

    h.set_flags_word(0);
    h.set_cherry_pick();
    h.set_revert();
    EXPECT_EQ(h.flags(), 0x18u);  // neither sets MODIFIED
    h.set_flags_word(0);
    h.set_revert_flags();
    EXPECT_EQ(h.flags(), 0x13u);

    h = {};
    h.set_parent(hash_of_byte(3));
    h.set_other_parent(hash_of_byte(4));
    auto both = h.parents();
    EXPECT_TRUE(std::all_of(both.begin(), both.begin() + 32, [](uint8_t b) { return b == 3; }));
    EXPECT_TRUE(std::all_of(both.begin() + 32, both.end(), [](uint8_t b) { return b == 4; }));
}

// ---- tree record and block lists ----

namespace {
std::array<uint8_t, 288> tree_fixture() {
    std::array<uint8_t, 288> b{};
    put(b, 0, {0x05, 0xBF, 0x71, 0x3C});
    put(b, 4, {0x01, 0x00, 0x00, 0x00});
    put(b, 8, {0x01, 0x00, 0x00, 0x00});
    put(b, 12, {0x07, 0x00, 0x00, 0x00});
    put(b, 16, {0x03, 0x00, 0x00, 0x00});
    put(b, 20, {0xFF, 0xFF, 0xFF, 0xFF});
    fill(b, 24, 40, 0xC1);
    fill(b, 64, 32, 0x61);
    fill(b, 96, 32, 0x62);
    fill(b, 128, 32, 0x63);
    fill(b, 160, 32, 0x64);
    fill(b, 192, 96, 0xC2);
    return b;
}
}  // namespace

TEST(TreeRecordFormat, DecodesAHandBuiltRecordUnchanged) {
    auto stored = tree_fixture();
    auto t = state::decode_tree_record(stored);
    ASSERT_TRUE(t.has_value()) << display(t.error());
    EXPECT_EQ(t->bytes, stored);
    EXPECT_EQ(t->flags(), 1u);
    EXPECT_EQ(t->block_count(), 7u);
    EXPECT_EQ(t->delta_count(), 3u);
    EXPECT_EQ(t->free_block_head(), 0xFFFFFFFFu);
    EXPECT_EQ(t->node_block_list_hash(), hash_of_byte(0x61));
    EXPECT_EQ(t->legacy_name_table_hash(), hash_of_byte(0x62));
    EXPECT_EQ(t->file_metadata_block_list_hash(), hash_of_byte(0x63));
    EXPECT_EQ(t->delta_block_hash(), hash_of_byte(0x64));
}

TEST(TreeRecordFormat, RefusalTexts) {
    struct Case {
        uint32_t magic, version, count;
        bool oversized;
        const char* text;
    };
    const Case cases[] = {
        {0x3C71BF06, 9, 1, false, "Tree corrupt header"},
        {0x3C71BF05, 2, 1, false, "Tree invalid format: 2"},
        {0x3C71BF05, 0, 1, false, "Tree invalid format: 0"},
        {0x3C71BF05, 1, 1000001, true, "Oversized: tree block count 1000001 exceeds limit 1000000"},
        {0x3C71BF05, 1, 0xFFFFFFFF, true, "Oversized: tree block count 4294967295 exceeds limit 1000000"},
    };
    for (const auto& c : cases) {
        auto stored = tree_fixture();
        put_u32(stored, 0, c.magic);
        put_u32(stored, 4, c.version);
        put_u32(stored, 12, c.count);
        auto t = state::decode_tree_record(stored);
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error().is<varn_error_set::kind::Oversized>(), c.oversized);
        EXPECT_EQ(display(t.error()), c.text);
    }
    auto stored = tree_fixture();
    put_u32(stored, 12, 1000000);
    EXPECT_TRUE(state::decode_tree_record(stored).has_value());
}

TEST(TreeRecordFormat, EmptyTreeAndDeltaBlock) {
    auto t = state::TreeRecord::empty_tree();
    std::array<uint8_t, 288> expected{};
    put(expected, 0, {0x05, 0xBF, 0x71, 0x3C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0});
    EXPECT_EQ(t.bytes, expected);
    EXPECT_FALSE(t.is_changed());

    EXPECT_FALSE(t.set_delta_block(Hash{}, 5));  // same (zero) hash: the count is not compared
    EXPECT_EQ(t.delta_count(), 0u);
    EXPECT_FALSE(t.is_changed());
    EXPECT_TRUE(t.set_delta_block(hash_of_byte(2), 4));
    EXPECT_EQ(t.delta_count(), 4u);
    EXPECT_TRUE(t.is_changed());
}

TEST(BlockListFormat, ShortListsArePaddedLongOnesKept) {
    std::vector<uint8_t> three(96);
    fill(three, 0, 32, 1);
    fill(three, 32, 32, 2);
    fill(three, 64, 32, 3);
    auto five = state::fit_block_list(three, 5);
    ASSERT_EQ(five.size(), 160u);
    EXPECT_EQ(state::block_list_entry(five, 2), hash_of_byte(3));
    EXPECT_TRUE(state::block_list_entry(five, 3).is_zero());
    EXPECT_TRUE(state::block_list_entry(five, 4).is_zero());
    EXPECT_TRUE(state::block_list_entry(five, 99).is_zero());

    EXPECT_EQ(state::fit_block_list(three, 2), three);
    three.push_back(0xAB);  // a partial entry is not an entry
    EXPECT_EQ(state::block_list_entries(three), 3u);
    auto four = state::fit_block_list(three, 4);
    ASSERT_EQ(four.size(), 128u);
    EXPECT_TRUE(state::block_list_entry(four, 3).is_zero());

    Hash hashes[] = {hash_of_byte(1), hash_of_byte(2), hash_of_byte(3)};
    EXPECT_EQ(state::encode_block_list(hashes), std::vector<uint8_t>(three.begin(), three.end() - 1));
}

// ---- file metadata blocks ----

TEST(FileMetadataFormat, OlderLayoutWidens) {
    std::vector<uint8_t> older(65440);
    put(older, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78});
    fill(older, 8, 24, 0x99);
    for (size_t i = 32; i < older.size(); ++i) older[i] = uint8_t(i * 7);
    auto b = state::widen_file_metadata_block(std::span<const uint8_t, 65440>(older.data(), 65440));
    auto bytes = b.bytes();
    ASSERT_EQ(bytes.size(), 65568u);
    EXPECT_EQ(state::file_metadata_flags(b), 0x1000Eu);
    EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.begin() + 8, older.begin() + 4));
    EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.begin() + 32, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(bytes.begin() + 32, bytes.begin() + 65440, older.begin() + 32));
    EXPECT_EQ(state::file_metadata_entry(b, 511), state::NodeFileMetadata{});
}

TEST(FileMetadataFormat, CurrentLayoutKeepsHeaderAndMasksFlags) {
    std::vector<uint8_t> stored(65568);
    put(stored, 0, {0x11, 0x00, 0x01, 0x00});  // bits 0, 4 and 16
    fill(stored, 4, 28, 0x5A);
    // Entry of slot 3.
    const size_t e = 32 + 3 * 128;
    fill(stored, e, 32, 0x71);
    fill(stored, e + 32, 16, 0x72);
    fill(stored, e + 48, 32, 0x73);
    fill(stored, e + 80, 32, 0x74);
    put(stored, e + 112, {0x01, 0x02, 0, 0, 0x03, 0x04, 0, 0, 0x02, 0, 0x04, 0, 0x01, 0, 0x02, 0});
    auto b = state::decode_file_metadata_block(std::span<const uint8_t, 65568>(stored.data(), 65568));
    EXPECT_EQ(state::file_metadata_flags(b), 0x10000u);
    auto meta = state::file_metadata_entry(b, 3);
    EXPECT_EQ(meta.metadata(), hash_of_byte(0x71));
    EXPECT_EQ(meta.repository()[15], 0x72);
    EXPECT_EQ(meta.revision(0), hash_of_byte(0x73));
    EXPECT_EQ(meta.revision(1), hash_of_byte(0x74));
    EXPECT_EQ(meta.node(0), 0x0201u);
    EXPECT_EQ(meta.node(1), 0x0403u);
    EXPECT_EQ(meta.action(0), 2u);
    EXPECT_EQ(meta.action(1), 4u);
    EXPECT_EQ(meta.flags(0), 1u);
    EXPECT_EQ(meta.flags(1), 2u);

    auto written = state::encode_file_metadata_block(b);
    put(stored, 0, {0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(written, stored);
}

// ---- link list, link merge state, delta block ----

namespace {
std::vector<uint8_t> link_fixture(uint8_t id, uint32_t node) {
    std::vector<uint8_t> e(76);
    fill(e, 0, 16, id);
    fill(e, 16, 16, 0xB1);
    fill(e, 32, 32, 0xC1);
    put_u32(e, 64, node);
    put(e, 68, {0x01, 0, 0, 0, 0x7F, 0x00, 0x00, 0x80});
    return e;
}
}  // namespace

TEST(LinkListFormat, WholeEntriesOnly) {
    std::vector<uint8_t> stored = link_fixture(0xA1, 5);
    auto second = link_fixture(0xA1, 6);
    stored.insert(stored.end(), second.begin(), second.end());
    auto links = state::decode_link_list(stored);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].link_id[0], 0xA1);
    EXPECT_EQ(links[0].branch[15], 0xB1);
    EXPECT_EQ(links[0].revision, hash_of_byte(0xC1));
    EXPECT_EQ(links[0].link_node, 5u);
    EXPECT_EQ(links[0].link_option, 1u);
    EXPECT_EQ(links[0].link_state, 0x8000007Fu);
    EXPECT_EQ(state::encode_link_list(links), stored);  // every byte carried through

    std::vector<uint8_t> longer = stored;
    longer.resize(160, 0xFF);
    EXPECT_EQ(state::decode_link_list(longer).size(), 2u);
    EXPECT_TRUE(state::decode_link_list(std::span(stored).first(75)).empty());

    state::Id16 id;
    id.fill(0xA1);
    EXPECT_EQ(state::find_link_entry(links, id, 6)->link_node, 6u);
    EXPECT_FALSE(state::find_link_entry(links, id, 7).has_value());
    id[0] = 0;
    EXPECT_FALSE(state::find_link_entry(links, id, 5).has_value());
}

TEST(LinkMergeStateFormat, CountAndEntries) {
    std::vector<uint8_t> stored(8 + 2 * 84 + 10);
    put(stored, 0, {0x05, 0, 0, 0, 0, 0, 0, 0});
    put(stored, 8, {0x2A, 0, 0, 0});
    fill(stored, 12, 80, 0x3C);
    put(stored, 92, {0x2B, 0, 0, 0});
    auto entries = state::decode_link_merge_state(stored);
    ASSERT_EQ(entries.size(), 2u);  // the count says 5; two are present
    EXPECT_EQ(entries[0].link(), 0x2Au);
    EXPECT_EQ(entries[1].link(), 0x2Bu);
    EXPECT_EQ(entries[0].bytes[83], 0x3C);

    EXPECT_TRUE(state::decode_link_merge_state(std::span(stored).first(7)).empty());
    put(stored, 0, {0, 0, 0, 0});
    EXPECT_TRUE(state::decode_link_merge_state(stored).empty());
    put(stored, 0, {0xFF, 0xFF, 0xFF, 0xFF});  // a huge count reserves nothing
    EXPECT_EQ(state::decode_link_merge_state(stored).size(), 2u);

    EXPECT_EQ(state::encode_link_merge_state({}), std::vector<uint8_t>(8, 0));
    auto written = state::encode_link_merge_state(entries);
    EXPECT_EQ(written.size(), 8u + 2 * 84);
    EXPECT_TRUE(std::equal(written.begin() + 8, written.end(), stored.begin() + 8));
    EXPECT_EQ(written[0], 2);
}

TEST(DeltaBlockFormat, EntriesAndKinds) {
    std::vector<uint8_t> stored(25, 0);
    put(stored, 0, {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0x00});
    put(stored, 12, {0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0, 0, 0, 0xFF, 0xFF, 0x03, 0x00});
    auto entries = state::decode_delta_block(stored);
    ASSERT_EQ(entries.size(), 2u);  // the 25th byte is ignored
    EXPECT_EQ(entries[0], (state::DeltaEntry{0x0201, 0, 2, 1}));
    EXPECT_EQ(entries[1], (state::DeltaEntry{0xFFFFFFFF, 9, 0xFFFF, 3}));
    EXPECT_EQ(state::encode_delta_block(entries), std::vector<uint8_t>(stored.begin(), stored.begin() + 24));

    struct Case {
        uint16_t flags, action, extra;
    };
    const Case cases[] = {
        {0x0090 | 0x0020, 2, 1}, {0x0010, 0, 0},          {0x0410 | 0x0050, 1, 2}, {0x0110, 3, 0},
        {0x0210, 4, 0},          {0x0080 | 0x0040, 0, 0},  // not staged
        {0x00D0, 2, 0},          // deleted wins over added
        {0x0018 | 0x0400 | 0x0020, 0, 3},
    };
    for (const auto& c : cases) {
        auto e = state::DeltaEntry::for_node(42, c.flags);
        EXPECT_EQ(e.node_id, 42u);
        EXPECT_EQ(e.action, c.action) << c.flags;
        EXPECT_EQ(e.extra, c.extra) << c.flags;
    }
}
