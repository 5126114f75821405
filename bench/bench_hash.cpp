// Hashing throughput of content addresses and the cost of their text form.
#include <benchmark/benchmark.h>

#include <vector>

#include "varn_base/hash.hpp"

static void BM_HashOf(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(varn_base::Hash::of(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashOf)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

static void BM_AddressTextRoundTrip(benchmark::State& state) {
    varn_base::Address a{varn_base::Hash::of(std::string_view("x")), {}};
    for (auto _ : state) {
        auto text = a.to_text();
        benchmark::DoNotOptimize(varn_base::Address::parse(text));
    }
}
BENCHMARK(BM_AddressTextRoundTrip);

BENCHMARK_MAIN();
