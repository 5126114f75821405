#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "varn_revision/immutable/record.hpp"
#include "varn_revision/state/empty_blocks.hpp"

using namespace varn_revision;
using varn_base::Address;
using varn_base::AddressContext;

namespace {

// An in-memory store behind the two seams.
struct MemoryStore {
    std::map<Address, std::vector<uint8_t>> content;
    int reads = 0;
    immutable::ContentWriter writer() {
        return [this](const Address& a, std::span<const uint8_t> bytes) -> std::expected<void, StoreError> {
            content[a].assign(bytes.begin(), bytes.end());
            return {};
        };
    }
    immutable::ContentReader reader() {
        return [this](const Address& a, uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
            ++reads;
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            return it->second;
        };
    }
};

AddressContext ctx(uint8_t b) {
    AddressContext c;
    c.bytes.fill(b);
    return c;
}

}  // namespace

TEST(ImmutableRecord, WriteAndReadBack) {
    MemoryStore store;
    std::array<uint8_t, 288> tree{};
    tree[0] = 7;
    auto a1 = immutable::write_record(store.writer(), tree, ctx(1));
    auto a2 = immutable::write_record(store.writer(), tree, ctx(1));
    auto a3 = immutable::write_record(store.writer(), tree, ctx(2));
    ASSERT_TRUE(a1 && a2 && a3);
    EXPECT_EQ(*a1, *a2);
    EXPECT_EQ(a1->hash, a3->hash);
    EXPECT_NE(a1->context, a3->context);
    EXPECT_EQ(a1->hash, varn_base::Hash::of(tree));
    auto back = immutable::read_record<288>(store.reader(), *a1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, tree);
}

TEST(ImmutableRecord, NullAddressAndSizeMismatches) {
    MemoryStore store;
    auto zero = immutable::read_record<320>(store.reader(), Address{{}, ctx(9)});
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(std::all_of(zero->begin(), zero->end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(store.reads, 0);

    std::array<uint8_t, 320> state{};
    std::array<uint8_t, 288> tree{};
    auto big = *immutable::write_record(store.writer(), state, {});
    auto small = *immutable::write_record(store.writer(), tree, {});
    auto too_big = immutable::read_record<288>(store.reader(), big);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_TRUE(too_big.error().is<varn_error_set::kind::Oversized>());
    EXPECT_EQ(too_big.error().to_string(), "Oversized: fragment size_content 320 exceeds caller-supplied max 288");
    EXPECT_EQ(too_big.error().trace().locations().back().context_text(), "reading immutable data");
    auto too_small = immutable::read_record<320>(store.reader(), small);
    ASSERT_FALSE(too_small.has_value());
    EXPECT_EQ(too_small.error().to_string(), "reading immutable data: unexpected size: slice 320 vs content 288");
}

TEST(ImmutableRecord, WriteFailureCarriesContext) {
    immutable::ContentWriter failing = [](const Address&, std::span<const uint8_t>) -> std::expected<void, StoreError> {
        return varn_error_set::fail(varn_error_set::kind::SlowDown{});
    };
    std::array<uint8_t, 4> rec{};
    auto r = immutable::write_record(failing, rec, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<varn_error_set::kind::SlowDown>());
    EXPECT_EQ(r.error().trace().locations().back().context_text(), "writing immutable content");
}

TEST(EmptyBlocks, NameTableAndFileMetadataBlock) {
    auto t = state::NameTable::empty();
    EXPECT_EQ(t.state, 0u);
    EXPECT_EQ(t.entries.size(), 63088u);
    EXPECT_TRUE(std::all_of(t.entries.begin(), t.entries.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(t.data.empty());
    const auto* before = t.data.data();
    t.data.insert(t.data.end(), 262144, 'n');
    EXPECT_EQ(t.data.data(), before);  // no reallocation up to the reserve

    auto b = state::FileMetadataBlock::empty();
    EXPECT_EQ(b.state, 0u);
    EXPECT_EQ(b.bytes().size(), 65568u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes().data()) % 4, 0u);
    EXPECT_TRUE(std::all_of(b.bytes().begin(), b.bytes().end(), [](uint8_t x) { return x == 0; }));
}
