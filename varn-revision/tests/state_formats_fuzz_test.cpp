// Fuzzing of the pure decoders of stored revision state pieces with the
// deterministic mutation driver: stored bytes are untrusted input, so every
// decoder must refuse or accept without reading out of bounds, and what it
// accepts must hold the invariants the loaders rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "fuzz_driver.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/legacy_name_table.hpp"
#include "varn_revision/state/links.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_revision/state/state_header.hpp"
#include "varn_revision/state/tree_record.hpp"

using namespace varn_revision;
using node::Node;
using node::NodeBlockData;
using varn_revision::testing::fuzz;
using Mutator = varn_revision::testing::Mutator;

namespace {

constexpr uint64_t kSeed = 0x5EED0F57A7E5ull;

template <size_t N>
std::vector<uint8_t> padded(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(in.begin(), in.begin() + std::min(in.size(), N));
    out.resize(N, 0);
    return out;
}
template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
    return std::span<const uint8_t, N>(v.data(), N);
}
void put_u32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void put_u64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put_u32(v, at, uint32_t(x));
    put_u32(v, at + 4, uint32_t(x >> 32));
}

bool blank_or_released(const Node& n) { return (n.flags & node::kDiscardedFlag) || n == Node{}; }

// Drives a decoded block through the operations the state runs on loaded
// blocks, checking what must hold whatever the stored bytes said.
void exercise_block(NodeBlockData b, node::NameTable names, uint64_t block_number, Mutator& m) {
    for (size_t s = 0; s < node::kSlots; ++s) {
        auto name = node::node_name(b, names, s);
        if (name) {
            const char* base = reinterpret_cast<const char*>(names.bytes.data());
            ASSERT_GE(name->data(), base);
            ASSERT_LE(name->data() + name->size(), base + names.bytes.size());
        }
    }

    // Compaction keeps every readable name of a live slot.
    std::vector<std::pair<size_t, std::string>> live;
    const size_t used = std::min<size_t>(b.used(), node::kSlots);
    for (size_t s = 0; s < used; ++s) {
        Node n = b.node(s);
        if (n.flags & node::kDiscardedFlag) continue;
        if (uint64_t{n.name_offset} + n.name_length > names.bytes.size()) continue;
        live.emplace_back(s, std::string(names.bytes.begin() + n.name_offset,
                                         names.bytes.begin() + n.name_offset + n.name_length));
    }
    NodeBlockData compacted = b;
    node::NameTable compacted_names = names;
    compacted.set_flags((compacted.flags() & ~0xCu) | node::BlockFlags::NamesAppended);
    node::compact_names(compacted, compacted_names);
    ASSERT_LE(compacted_names.bytes.size(), names.bytes.size());
    for (const auto& [s, text] : live) {
        Node n = compacted.node(s);
        ASSERT_LE(uint64_t{n.name_offset} + n.name_length, compacted_names.bytes.size());
        ASSERT_EQ(std::string(compacted_names.bytes.begin() + n.name_offset,
                              compacted_names.bytes.begin() + n.name_offset + n.name_length),
                  text);
    }

    ASSERT_LE(node::free_list_slots(b).size(), node::kSlots);

    // Slots handed out never held a live node.
    for (int k = 0; k < 24; ++k) {
        if (m.below(3) == 0) {
            node::release_slot(b, block_number, m.below(node::kSlots));
            continue;
        }
        NodeBlockData before = b;
        uint32_t id = node::grab_node_unused(b, block_number);
        if (id == node::INVALID) {
            ASSERT_EQ(b.bytes, before.bytes);
            continue;
        }
        ASSERT_EQ(node::block_of(id), block_number);
        ASSERT_TRUE(blank_or_released(before.node(node::slot_of(id)))) << before.node(node::slot_of(id)).debug_string();
        ASSERT_EQ(b.node(node::slot_of(id)), Node{});
    }

    // A walk along the root's children ends or is refused in bounded steps.
    uint32_t dir = node::make_id(block_number, 0);
    node::ChildWalkCheck check(dir);
    uint32_t at = b.node(0).child;
    size_t steps = 0;
    while (!node::ends_chain(at) && node::block_of(at) == block_number) {
        Node child = b.node(node::slot_of(at));
        if (!node::check_parent(child, at, dir, check)) break;
        at = child.sibling;
        ASSERT_LT(++steps, 4096u);
    }
}

// Inputs of a block and its name table: the block image, then the names.
template <size_t N>
std::vector<uint8_t> with_names(std::span<const uint8_t> block, std::string_view names) {
    std::vector<uint8_t> v(block.begin(), block.end());
    v.resize(N);
    v.insert(v.end(), names.begin(), names.end());
    return v;
}

std::vector<uint8_t> sample_current_block() {
    auto b = NodeBlockData::new_empty(1);
    node::NameTable names;
    uint32_t parent = node::make_id(1, 0);
    for (const char* name : {"", "dir", "file.txt", "File.TXT", "ünï"}) {
        uint32_t id = node::grab_node_unused(*b, 1);
        auto [off, len] = *names.push_name(*b, name, 0, 0);
        Node n;
        n.flags = id % 2 ? 0x1 : 0;
        n.parent = parent;
        n.name_offset = off;
        n.name_length = len;
        n.name_hash = node_name_hash(name);
        b->set_node(node::slot_of(id), n);
    }
    Node root = b->node(0);
    root.child = node::make_id(1, 1);
    b->set_node(0, root);
    for (uint32_t s = 1; s < 4; ++s) {
        Node n = b->node(s);
        n.sibling = node::make_id(1, s + 1);
        b->set_node(s, n);
    }
    node::release_slot(*b, 1, 3);
    auto v = with_names<NodeBlockData::kSize>(b->bytes, "");
    v.insert(v.end(), names.bytes.begin(), names.bytes.end());
    return v;
}

}  // namespace

TEST(StateFormatsFuzz, StateHeader) {
    std::vector<uint8_t> seed(320, 0);
    put_u32(seed, 0, state::kStateMagic);
    put_u32(seed, 4, 2);
    put_u32(seed, 8, 0x1E);
    std::fill(seed.begin() + 224, seed.end(), 0xEE);
    std::vector<uint8_t> v1 = seed;
    put_u32(v1, 4, 1);
    fuzz(kSeed, 20000, {seed, v1}, true, [](std::span<const uint8_t> in) {
        auto stored = padded<320>(in);
        auto d = state::decode_state_header(fixed<320>(stored));
        if (!d) return false;
        EXPECT_EQ(d->update_name_hashes, d->header.version() == 1);
        auto written = state::encode_state_header(d->header);
        EXPECT_EQ(written.flags(), (stored[8] | stored[9] << 8) & 0x1Eu);
        EXPECT_TRUE(std::equal(written.bytes.begin() + 12, written.bytes.end(), stored.begin() + 12));
        auto again = state::decode_state_header(written.bytes);
        EXPECT_TRUE(again.has_value());
        if (again) {
            EXPECT_EQ(state::encode_state_header(again->header), written);
        }
        return true;
    });
}

TEST(StateFormatsFuzz, TreeRecord) {
    auto seed = state::TreeRecord::empty_tree();
    std::vector<uint8_t> s(seed.bytes.begin(), seed.bytes.end());
    fuzz(kSeed + 1, 20000, {s}, true, [](std::span<const uint8_t> in) {
        auto stored = padded<288>(in);
        auto t = state::decode_tree_record(fixed<288>(stored));
        if (!t) return false;
        EXPECT_LE(t->block_count(), state::kMaxBlockCount);
        EXPECT_TRUE(std::equal(t->bytes.begin(), t->bytes.end(), stored.begin()));
        return true;
    });
}

TEST(StateFormatsFuzz, CurrentNodeBlockWithNames) {
    Mutator m(kSeed + 2);
    fuzz(kSeed + 3, 4000, {sample_current_block()}, false, [&m](std::span<const uint8_t> in) {
        auto image = padded<NodeBlockData::kSize>(in);
        auto b = node::decode_node_block(fixed<NodeBlockData::kSize>(image));
        if (!b) return false;
        EXPECT_EQ((*b)->flags() & ~node::BlockFlags::KeptOnLoad, 0u);
        node::NameTable names;
        if (in.size() > NodeBlockData::kSize) names.bytes.assign(in.begin() + NodeBlockData::kSize, in.end());
        exercise_block(**b, std::move(names), 1, m);
        return !::testing::Test::HasFatalFailure();
    });
}

TEST(StateFormatsFuzz, V2NodeBlockWithNames) {
    // A v2 image: a few records with every old flag bit that maps somewhere.
    std::vector<uint8_t> v2(node::V2NodeBlockData::kSize, 0);
    put_u32(v2, 4, 4);
    put_u32(v2, 16, 0xFFFFFFFF);
    const uint32_t old_flags[] = {0, 0x1, 0x8100, 0x07FF0010};
    for (size_t i = 0; i < 4; ++i) {
        const size_t r = 128 + 88 * i;
        put_u32(v2, r, old_flags[i]);
        put_u32(v2, r + 4, i + 1);
        put_u32(v2, r + 16, uint32_t(2 * i));
        put_u32(v2, r + 20, 2);
    }
    v2.insert(v2.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    Mutator m(kSeed + 4);
    fuzz(kSeed + 5, 3000, {v2}, false, [&m](std::span<const uint8_t> in) {
        auto image = padded<node::V2NodeBlockData::kSize>(in);
        auto b = node::decode_v2_node_block(fixed<node::V2NodeBlockData::kSize>(image));
        EXPECT_EQ(b->version(), 1u);
        EXPECT_EQ(b->flags() & ~node::BlockFlags::KeptOnLoad, 0u);
        for (size_t s = 0; s < node::kSlots; ++s) {
            if (b->node(s).flags & 0x1) {
                EXPECT_EQ(b->node(s).child, 0u);
            }
        }
        node::NameTable names;
        if (in.size() > node::V2NodeBlockData::kSize)
            names.bytes.assign(in.begin() + node::V2NodeBlockData::kSize, in.end());
        exercise_block(*b, std::move(names), 2, m);
        return !::testing::Test::HasFatalFailure();
    });
}

TEST(StateFormatsFuzz, InlineNameBlockWithLegacyTable) {
    // Input: the 65,440-byte block, a u32 entry-buffer length, the entry
    // buffer, then the data buffer.
    std::vector<uint8_t> block(node::InlineNameBlockData::kSize, 0);
    put_u32(block, 4, 6);
    auto record = [&](size_t slot) { return 32 + 128 * slot; };
    for (size_t s = 0; s < 3; ++s) {
        block[record(s) + 20] = uint8_t('a' + s);
        block[record(s) + 63] = 1;
    }
    block[record(3)] = 0x04;
    put_u64(block, record(3) + 20, 77);
    block[record(4)] = 0x04;
    put_u64(block, record(4) + 20, 1);
    put_u64(block, record(4) + 64, 3943 + 77);
    std::vector<uint8_t> entries(3943 * 16, 0), data;
    auto add = [&](uint64_t key, size_t slot, std::string_view name) {
        put_u64(entries, slot * 16, key);
        put_u64(entries, slot * 16 + 8, data.size());
        data.resize(data.size() + 4);
        put_u32(data, data.size() - 4, uint32_t(name.size()));
        data.insert(data.end(), name.begin(), name.end());
    };
    add(77, 77, "legacy");
    add(3943 + 77, 78, "Second");
    std::vector<uint8_t> seed = block;
    seed.resize(seed.size() + 4);
    put_u32(seed, block.size(), uint32_t(entries.size()));
    seed.insert(seed.end(), entries.begin(), entries.end());
    seed.insert(seed.end(), data.begin(), data.end());

    Mutator m(kSeed + 6);
    fuzz(kSeed + 7, 1500, {seed}, false, [&m](std::span<const uint8_t> in) {
        constexpr size_t N = node::InlineNameBlockData::kSize;
        auto image = padded<N>(in);
        state::NameTable legacy;
        if (in.size() >= N + 4) {
            uint64_t len = state::le::load_u32(in.data() + N);
            auto rest = in.subspan(N + 4);
            len = std::min<uint64_t>(len, rest.size());
            legacy.entries.assign(rest.begin(), rest.begin() + len);
            legacy.data.assign(rest.begin() + len, rest.end());
        }
        nametable::fit_entry_buffer(legacy.entries);

        // The older file metadata layout has the same size: widen it too.
        auto widened = state::widen_file_metadata_block(fixed<N>(image));
        EXPECT_EQ(state::file_metadata_flags(widened) & ~state::kFileMetadataKeptFlags, 0u);

        auto converted = node::convert_inline_names(fixed<N>(image), legacy);
        if (!converted) return false;
        const auto& b = *converted->data;
        const auto& names = converted->names.bytes;
        EXPECT_LE(names.size(), node::NODE_NAME_MAX_SIZE);
        EXPECT_EQ(b.flags() & ~node::BlockFlags::KeptOnLoad, 0u);
        EXPECT_TRUE(b.flags() & node::BlockFlags::FromInlineNames);
        EXPECT_EQ(b.node(511), Node{});
        for (size_t s = 0; s < 511; ++s) {
            Node n = b.node(s);
            EXPECT_LE(n.name_length, node::MAX_NODE_NAME_LEN);
            if (uint64_t{n.name_offset} + n.name_length > names.size()) {
                ADD_FAILURE() << "name out of range in slot " << s;
                return false;
            }
            std::string_view name(reinterpret_cast<const char*>(names.data()) + n.name_offset, n.name_length);
            EXPECT_TRUE(varn_base::is_valid_utf8(name));
            EXPECT_EQ(n.name_hash, node_name_hash(name));
        }
        exercise_block(b, converted->names, 0, m);
        return !::testing::Test::HasFatalFailure();
    });
}

TEST(StateFormatsFuzz, SmallRecordsAndLegacyLookups) {
    std::vector<uint8_t> seed(4 * 76 + 8, 0);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 13);
    put_u32(seed, 0, 2);
    fuzz(kSeed + 8, 20000, {seed, {}}, false, [](std::span<const uint8_t> in) {
        auto links = state::decode_link_list(in);
        auto back = state::encode_link_list(links);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin()));
        EXPECT_EQ(back.size(), in.size() / 76 * 76);

        auto merged = state::decode_link_merge_state(in);
        EXPECT_LE(merged.size() * 84, in.size());

        auto delta = state::decode_delta_block(in);
        auto delta_back = state::encode_delta_block(delta);
        EXPECT_TRUE(std::equal(delta_back.begin(), delta_back.end(), in.begin()));

        uint32_t count = in.size() >= 4 ? state::le::load_u32(in.data()) % 64 : 3;
        auto list = state::fit_block_list(in, count);
        EXPECT_GE(state::block_list_entries(list), count);
        EXPECT_TRUE(std::equal(list.begin(), list.begin() + std::min(list.size(), in.size() / 32 * 32), in.begin()));

        // A table whose two buffers are the input's halves, looked up by the
        // keys it holds and by a few others.
        state::NameTable t;
        t.entries.assign(in.begin(), in.begin() + in.size() / 2);
        t.data.assign(in.begin() + in.size() / 2, in.end());
        for (size_t i = 0; i + 8 <= t.entries.size(); i += 16) {
            auto name = nametable::lookup(t, state::le::load_u64(t.entries.data() + i));
            EXPECT_TRUE(varn_base::is_valid_utf8(name));
            if (!name.empty()) {
                const char* base = reinterpret_cast<const char*>(t.data.data());
                EXPECT_TRUE(name.data() >= base && name.data() + name.size() <= base + t.data.size());
            }
        }
        EXPECT_EQ(nametable::lookup(t, 0), "");
        return true;
    });
}

// ---- a whole stored state with one piece damaged ----

namespace {

// Blocks are read and written from several threads at once.
struct FuzzStore {
    std::map<varn_base::Address, std::vector<uint8_t>> content;
    std::mutex mu;
    FuzzStore() = default;
    FuzzStore(const FuzzStore& other) : content(other.content) {}
    immutable::ContentReader reader() {
        return [this](const varn_base::Address& a, uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
            std::lock_guard lk(mu);
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            if (it->second.size() > max) return varn_error_set::fail(varn_error_set::kind::Oversized{"too large"});
            return it->second;
        };
    }
    immutable::ContentWriter writer() {
        return [this](const varn_base::Address& a, std::span<const uint8_t> b) -> std::expected<void, StoreError> {
            std::lock_guard lk(mu);
            content[a].assign(b.begin(), b.end());
            return {};
        };
    }
};

}  // namespace

TEST(StateFormatsFuzz, StateOverADamagedStore) {
    // A state of two blocks with names, file metadata and a link, stored.
    FuzzStore base;
    auto built = state::State::empty();
    ASSERT_TRUE(built->deserialize_tree(base.reader()).has_value());
    ASSERT_TRUE(built->allocate_block().has_value());
    for (uint64_t b = 0; b < 2; ++b) {
        auto block = *built->node_block(base.reader(), b);
        std::unique_lock lk(block->lock());
        for (const char* name : {"a", "Bee", "see.txt"}) {
            uint32_t id = node::grab_node_unused(block->data(), b);
            auto [off, len] = *block->names().push_name(block->data(), name, 0, 0);
            Node n;
            n.parent = 0;
            n.name_offset = off;
            n.name_length = len;
            n.name_hash = node_name_hash(name);
            block->data().set_node(node::slot_of(id), n);
        }
        block->data().set_flags(block->data().flags() | 1);
        lk.unlock();
        built->mark_node_block_modified(block, b);
        built->mark_file_metadata_block_modified(*built->file_metadata_block(base.reader(), b), b);
    }
    state::LinkEntry link;
    link.link_node = 1;
    built->put_link_list({link});
    built->with_header([](state::StateHeader& h) { h.mark_modified(); });
    auto signature = built->serialize(base.reader(), base.writer());
    ASSERT_TRUE(signature.has_value());

    std::vector<varn_base::Address> pieces;
    for (auto& [a, bytes] : base.content) pieces.push_back(a);
    Mutator m(kSeed + 9);
    const size_t rounds = 1000 / varn_revision::testing::kIterationDivisor;
    for (size_t i = 0; i < rounds; ++i) {
        FuzzStore store = base;
        m.mutate(store.content[pieces[m.below(pieces.size())]], m.below(2) == 0);
        auto s = state::State::read_state_data(store.reader(), *signature);
        if (!s) continue;
        auto& st = *s;
        for (uint64_t b = 0; b < 3; ++b) {
            if (auto named = st->name_table(store.reader(), b)) {
                for (size_t slot = 0; slot < 4; ++slot) (void)(*named)->node_name(slot);
            }
            (void)st->file_metadata_block(store.reader(), b);
        }
        (void)st->node(store.reader(), 1);
        (void)st->find_link_entry(store.reader(), link.link_id, 1);
        (void)st->read_delta_block(store.reader());
        st->with_header([](state::StateHeader& h) { h.mark_modified(); });
        (void)st->serialize(store.reader(), store.writer());
    }
}
