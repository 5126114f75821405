// The pure decoders of stored revision state pieces: what a block load costs
// on top of the store read (a current block is one copy and a flag mask; the
// older layouts are converted field by field), and a legacy name lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "varn_revision/state/legacy_name_table.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/state/state_header.hpp"

using namespace varn_revision;

namespace {

void put_u32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

void BM_DecodeStateHeader(benchmark::State& state) {
    std::array<uint8_t, 320> stored{};
    stored[0] = 0x8E, stored[1] = 0x20, stored[2] = 0x7A, stored[3] = 0xD3, stored[4] = 2;
    for (auto _ : state) benchmark::DoNotOptimize(state::decode_state_header(stored));
}
BENCHMARK(BM_DecodeStateHeader);

void BM_DecodeCurrentNodeBlock(benchmark::State& state) {
    std::vector<uint8_t> stored(node::NodeBlockData::kSize, 0x11);
    put_u32(stored, 20, 1);
    auto span = std::span<const uint8_t, node::NodeBlockData::kSize>(stored.data(), stored.size());
    for (auto _ : state) benchmark::DoNotOptimize(node::decode_node_block(span));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stored.size()));
}
BENCHMARK(BM_DecodeCurrentNodeBlock);

void BM_ConvertV2NodeBlock(benchmark::State& state) {
    std::vector<uint8_t> stored(node::V2NodeBlockData::kSize, 0x22);
    auto span = std::span<const uint8_t, node::V2NodeBlockData::kSize>(stored.data(), stored.size());
    for (auto _ : state) benchmark::DoNotOptimize(node::decode_v2_node_block(span));
}
BENCHMARK(BM_ConvertV2NodeBlock);

void BM_ConvertInlineNameBlock(benchmark::State& state) {
    std::vector<uint8_t> stored(node::InlineNameBlockData::kSize, 0);
    for (size_t s = 0; s < node::InlineNameBlockData::kRecords; ++s) {
        const size_t r = 32 + 128 * s;
        std::memcpy(&stored[r + 20], "Some_File_Name.uasset", 21);
        stored[r + 63] = 21;
    }
    auto legacy = state::NameTable::empty();
    auto span = std::span<const uint8_t, node::InlineNameBlockData::kSize>(stored.data(), stored.size());
    for (auto _ : state) benchmark::DoNotOptimize(node::convert_inline_names(span, legacy));
}
BENCHMARK(BM_ConvertInlineNameBlock);

void BM_LegacyLookup(benchmark::State& state) {
    auto table = state::NameTable::empty();
    const size_t slots = table.entries.size() / 16;
    for (uint64_t key = 1; key < 2000; ++key) {
        size_t at = key % slots;
        while (state::le::load_u64(&table.entries[at * 16]) != 0) at = (at + 1) % slots;
        state::le::store_u64(&table.entries[at * 16], key);
        state::le::store_u64(&table.entries[at * 16 + 8], table.data.size());
        table.data.insert(table.data.end(), {4, 0, 0, 0, 'n', 'a', 'm', 'e'});
    }
    uint64_t key = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nametable::lookup(table, key));
        key = key % 1999 + 1;
    }
}
BENCHMARK(BM_LegacyLookup);

}  // namespace

BENCHMARK_MAIN();
