// What a state says about its revision: the metadata record and its branch,
// the delta entries as the revision information reports them, the summary,
// and the anchors through which a working copy finds its states.
#include <gtest/gtest.h>

#include <fstream>

#include "state_tree_fixture.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_revision/state/discard.hpp"
#include "varn_testing/fixtures.hpp"

using namespace state_fixture;
namespace kind = varn_error_set::kind;

namespace {

state::StateHandle with_metadata(MemoryStore& store, const std::optional<MetadataBlob>& record) {
    state::StateHeader h;
    if (record) h.set_metadata_address(store.put(record->bytes()));
    auto rec = state::encode_state_header(h);
    state::le::store_u32(&rec.bytes[4], 2);
    return load(store, store.put(rec.bytes));
}

}  // namespace

TEST(StateMetadata, RecordAndBranch) {
    MemoryStore store;
    auto none = with_metadata(store, std::nullopt);
    auto all_absent = none->read_metadata(store.reader());
    ASSERT_TRUE(all_absent.has_value());
    EXPECT_TRUE(all_absent->message.empty());
    EXPECT_FALSE(all_absent->created_by.has_value());
    EXPECT_EQ(none->metadata_branch(store.reader()), state::Id16{});

    MetadataBlob full;
    varn_base::AddressContext branch;
    branch.bytes.fill(0x42);
    full.set_branch(branch);
    full.set_bytes("message", std::string_view("first"));
    auto s = with_metadata(store, full);
    EXPECT_EQ(s->read_metadata(store.reader())->message, "first");
    EXPECT_EQ(s->metadata_branch(store.reader()), id16(0x42));

    MetadataBlob short_branch;
    short_branch.set_bytes("branch", std::string_view("8 bytes!"));
    EXPECT_EQ(with_metadata(store, short_branch)->metadata_branch(store.reader()), state::Id16{});

    // A record that is not metadata, and one that is not there.
    std::vector<uint8_t> junk(12, 0x5A);
    state::StateHeader h;
    h.set_metadata_address(store.put(junk));
    auto rec = state::encode_state_header(h);
    state::le::store_u32(&rec.bytes[4], 2);
    auto bad = load(store, store.put(rec.bytes));
    auto refused = bad->read_metadata(store.reader());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Internal>());
    EXPECT_TRUE(refused.error().to_string().starts_with("Failed to deserialize metadata: "))
        << refused.error().to_string();
    EXPECT_EQ(bad->metadata_branch(store.reader()), state::Id16{});
    store.content.clear();
    EXPECT_FALSE(s->read_metadata(store.reader()).has_value());
    EXPECT_EQ(s->metadata_branch(store.reader()), state::Id16{});
}

TEST(StateMetadata, DeltaEntriesAsReported) {
    struct Case {
        uint16_t action, extra;
        varn::VarnFileAction reported;
        uint8_t modify, merged;
    } cases[] = {{0, 0, varn::VarnFileAction::Keep, 0, 0},          {1, 1, varn::VarnFileAction::Add, 1, 0},
                 {2, 2, varn::VarnFileAction::Delete, 0, 1},        {3, 3, varn::VarnFileAction::Move, 1, 1},
                 {4, 0, varn::VarnFileAction::Copy, 0, 0},          {5, 4, varn::VarnFileAction::Keep, 0, 0},
                 {0xFFFF, 0xFFFF, varn::VarnFileAction::Keep, 1, 1}};
    for (const auto& c : cases) {
        state::DeltaEntry e{9, 0, c.action, c.extra};
        auto ev = state::delta_event_from_entry("dir/f", e, true, 77);
        EXPECT_EQ(ev.action, c.reported) << c.action;
        EXPECT_EQ(ev.flagModify, c.modify) << c.extra;
        EXPECT_EQ(ev.flagMerged, c.merged) << c.extra;
        EXPECT_EQ(ev.flagFile, 1);
        EXPECT_EQ(ev.size, 77u);
        EXPECT_EQ(ev.path, "dir/f");
    }
    EXPECT_EQ(state::delta_event_from_entry("", {}, false, 0).path, "");
    // A block of 25 bytes holds two entries.
    std::vector<uint8_t> block(25, 0);
    EXPECT_EQ(state::decode_delta_block(block).size(), 2u);
}

TEST(StateMetadata, DeltaBlockOfAStateWithoutOne) {
    MemoryStore store;
    auto s = with_metadata(store, std::nullopt);
    auto bytes = s->read_delta_block(store.reader());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
}

TEST(StateSummary, CopiesTheHeaderFields) {
    MemoryStore store;
    state::StateHeader h;
    h.set_revision_number(12);
    h.set_parent(Hash::of("p"));
    h.set_other_parent(Hash::of("q"));
    auto rec = state::encode_state_header(h);
    state::le::store_u32(&rec.bytes[4], 2);
    const Hash sig = store.put(rec.bytes);
    auto summary = load(store, sig)->summary(id16(3));
    EXPECT_EQ(summary, (state::StateSummary{id16(3), sig, 12, Hash::of("p"), Hash::of("q")}));
}

TEST(StateAnchors, InstanceItemKeys) {
    const auto instance = id16(0xAB);
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += "ab";
    const auto key = state::instance_item_key(state::kAnchorStaged, instance);
    EXPECT_EQ(key.kind, 0u);
    EXPECT_EQ(key.hash, Hash::of(std::string("wyv"
                                             "anchor-staged") +
                                 hex));
    EXPECT_NE(state::instance_item_key(state::kAnchorStaged, id16(0xAC)).hash, key.hash);
    const auto meta = state::instance_metadata_key(instance);
    EXPECT_EQ(meta.kind, 6u);
    EXPECT_EQ(meta.hash, Hash::of(std::string("wyv"
                                              "instance-metadata") +
                                  hex));
}

TEST(StateAnchors, InstanceAndLegacyAnchorFiles) {
    varn_testing::TempDir dir;
    auto write = [&](const char* name, size_t n) {
        auto p = dir.path() / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < n; ++i) out.put(char(i + 1));
        return p;
    };
    auto short_id = state::read_instance_id(write("instance15", 15));
    ASSERT_FALSE(short_id.has_value());
    EXPECT_EQ(short_id.error().to_string(), "failed to fill whole buffer");
    auto id = state::read_instance_id(write("instance17", 17));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ((*id)[0], 1);
    EXPECT_EQ((*id)[15], 16);
    EXPECT_FALSE(state::read_legacy_anchor(write("current47", 47)).has_value());
    auto anchor = state::read_legacy_anchor(write("current50", 50));
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ((*anchor)[47], 48);
    EXPECT_FALSE(state::read_instance_id(dir.path() / "absent").has_value());
}

TEST(StateAnchors, CurrentAndStagedStates) {
    MemoryStore store;
    TreeBuilder a, b;
    a.file(0, "a");
    b.file(0, "b");
    const Hash current = a.store(store), staged = b.store(store);
    // What the staged anchor load answers: another state, the current one,
    // none, or a failure.
    enum Answer { Other, Same, None, Fails };
    auto loads = [&](Answer answer) {
        return state::AnchorLoads{[&]() -> std::expected<state::CurrentAnchor, AnchorError> {
                                      return state::CurrentAnchor{current, id16(6)};
                                  },
                                  [&, answer]() -> std::expected<std::optional<Hash>, AnchorError> {
                                      switch (answer) {
                                          case Other:
                                              return staged;
                                          case Same:
                                              return current;
                                          case None:
                                              return std::nullopt;
                                          case Fails:
                                              break;
                                      }
                                      return std::unexpected(AnchorError::internal("x"));
                                  }};
    };
    auto both = state::State::deserialize_anchor(store.reader(), loads(Other));
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->current->signature(), current);
    ASSERT_TRUE(both->staged);
    EXPECT_EQ(both->staged->signature(), staged);
    EXPECT_EQ(both->branch, id16(6));
    for (Answer none : {Same, None, Fails}) {
        auto one = state::State::deserialize_anchor(store.reader(), loads(none));
        ASSERT_TRUE(one.has_value());
        EXPECT_FALSE(one->staged);
    }
    state::AnchorLoads failing{
        []() -> std::expected<state::CurrentAnchor, AnchorError> {
            return varn_error_set::fail(kind::InvalidArguments{"no working tree"});
        },
        {}};
    auto refused = state::State::deserialize_anchor(store.reader(), failing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::InvalidArguments>());
    EXPECT_EQ(refused.error().trace().locations().back().context_text(), "Failed to deserialize anchor");
}

TEST(StateMetadata, DeltaEntriesReportedFromTheirStates) {
    MemoryStore store;
    Writes writes{store};
    auto repo = state_fixture::repository(store);
    auto file = [](std::string_view name, uint64_t size) {
        node::Node rec;
        rec.flags = 0x1;
        rec.size = size;
        rec.name_hash = node_name_hash(name);
        return rec;
    };
    auto parent = state::State::empty();
    const uint32_t gone = *parent->allocate_node(store.reader(), 0, "gone", file("gone", 10));
    const Hash parent_sig = *parent->serialize(store.reader(), writes.writer());

    // The child drops "gone" and reuses its slot for "new".
    auto child = load(store, parent_sig);
    ASSERT_TRUE(state::State::discard_node(child, repo, {}, gone, false, true).has_value());
    const uint32_t added = *child->allocate_node(store.reader(), 0, "new", file("new", 20));
    ASSERT_EQ(added, gone);
    child->set_parent(parent_sig);
    const state::DeltaEntry entries[] = {{added, 0, 1, 1}, {gone, 0, 2, 0}};
    ASSERT_TRUE(child->set_delta_block(store.put(state::encode_delta_block(entries)), 2).has_value());
    const Hash child_sig = *child->serialize(store.reader(), writes.writer());

    std::vector<varn::VarnRevisionInfoDeltaEventData> events;
    ASSERT_TRUE(state::State::report_delta_entries(load(store, child_sig), repo,
                                                   [&](auto&& e) { events.push_back(std::move(e)); }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].path, "new");
    EXPECT_EQ(events[0].size, 20u);
    EXPECT_EQ(events[0].action, varn::VarnFileAction::Add);
    EXPECT_EQ(events[0].flagModify, 1);
    EXPECT_EQ(events[1].path, "gone");
    EXPECT_EQ(events[1].size, 0u);
    EXPECT_EQ(events[1].action, varn::VarnFileAction::Delete);
    EXPECT_EQ(events[1].flagFile, 1);
}

TEST(StateLinkUpdate, OnlyTheFirstMatchChangesAndEarlierUpdatesSurvive) {
    MemoryStore store;
    state::LinkEntry first, twin, other;
    first.link_id = twin.link_id = id16(1);
    first.link_node = twin.link_node = 4;
    first.link_option = 1;
    first.link_state = 7;
    other.link_id = id16(2);
    other.link_node = 4;
    state::LinkEntry list[] = {first, twin, other};
    state::StateHeader h;
    h.set_link_list_hash(store.put(state::encode_link_list(list)));
    auto rec = state::encode_state_header(h);
    state::le::store_u32(&rec.bytes[4], 2);
    auto s = load(store, store.put(rec.bytes));

    ASSERT_TRUE(s->update_link(store.reader(), id16(1), 4, Hash::of("r1"), id16(8)));
    ASSERT_TRUE(s->update_link(store.reader(), id16(1), 4, Hash::of("r2"), id16(9)));
    EXPECT_TRUE(s->update_link(store.reader(), id16(1), 5, Hash::of("x"), id16(9)).error().is<kind::LinkNotFound>());
    ASSERT_TRUE(s->update_link(store.reader(), id16(2), 4, Hash::of("o"), id16(3)));
    auto links = *s->take_link_list(store.reader());
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].revision, Hash::of("r2"));
    EXPECT_EQ(links[0].branch, id16(9));
    EXPECT_EQ(links[0].link_option, 1u);
    EXPECT_EQ(links[0].link_state, 7u);
    EXPECT_EQ(links[1], twin);
    EXPECT_EQ(links[2].revision, Hash::of("o"));
    EXPECT_FALSE(s->is_modified());

    auto none = state::State::empty();
    EXPECT_TRUE(none->update_link(store.reader(), id16(1), 4, Hash{}, {}).error().is<kind::LinkNotFound>());
}

TEST(StateLinkMergeState, ACountBeyondTheBytesReadsWhatIsThere) {
    MemoryStore store;
    std::vector<uint8_t> record(8 + 2 * state::LinkMergeEntry::kSize + 10, 0xEE);
    state::le::store_u32(record.data(), 0xFFFFFFFF);
    auto read = state::State::read_link_merge_state(store.reader(), store.put(record));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].link(), 0xEEEEEEEEu);
    EXPECT_TRUE(state::State::read_link_merge_state(store.reader(), store.put(std::vector<uint8_t>(7, 1)))->empty());
    auto missing = state::State::read_link_merge_state(store.reader(), Hash::of("absent"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().to_string().starts_with("Failed to read link merge state"));
}
