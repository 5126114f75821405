// Ingest hot path: content-defined chunking beside plain hashing of the same
// bytes, and zstd compression of fragments on the compute pool beside one
// thread compressing them in a loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/chunker.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/compress_pool.hpp"

namespace {

using varn_base::Bytes;
using varn_storage::Fragment;

const std::vector<uint8_t>& random_data(size_t n) {
    static std::vector<uint8_t> data;
    if (data.size() != n) {
        data.resize(n);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= n; i += 8) {
            uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
    }
    return data;
}

// Text-like fragments that compress, so the codec does real work.
std::vector<Bytes> fragments(size_t count) {
    std::mt19937 rng(3);
    const char* words[] = {"mesh ", "texture ", "vertex ", "normal ", "uv ", "bone ", "0.125 ", "-3.5 ", "\n"};
    std::vector<Bytes> out;
    for (size_t f = 0; f < count; ++f) {
        std::vector<uint8_t> d;
        d.reserve(262'144);
        while (d.size() < 262'144) {
            const char* w = words[rng() % 9];
            d.insert(d.end(), w, w + std::strlen(w));
        }
        d.resize(262'144);
        out.push_back(Bytes::from_vector(std::move(d)));
    }
    return out;
}

void BM_Chunker(benchmark::State& state) {
    const auto& data = random_data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(varn_storage::fragment_engine::cdc_ranges(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Chunker)->Arg(int64_t{1} << 30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashOfSameBytes(benchmark::State& state) {
    const auto& data = random_data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(varn_base::Hash::of(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashOfSameBytes)->Arg(int64_t{1} << 30)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kFragments = 256;  // 64 MiB

void BM_ZstdLoopOneThread(benchmark::State& state) {
    auto frags = fragments(kFragments);
    const auto level = varn_storage::compress::compression_level();
    state.SetLabel("level " + std::to_string(level));
    for (auto _ : state) {
        for (auto& f : frags) {
            std::vector<uint8_t> out;
            out.reserve(varn_storage::compress::bound(f.size(), 0));
            benchmark::DoNotOptimize(varn_storage::compress::compress_fragment(
                Fragment{0, static_cast<uint32_t>(f.size()), f.size()}, f.span(), 0, std::move(out)));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragments * 262'144));
}
BENCHMARK(BM_ZstdLoopOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

varn_base::Task<size_t> compress_all(std::vector<Bytes> frags) {
    varn_base::runtime::JoinSet<size_t> set;
    for (auto& f : frags) {
        Fragment h{0, static_cast<uint32_t>(f.size()), f.size()};
        set.spawn([](Fragment h, Bytes p) -> varn_base::Task<size_t> {
            auto r = co_await varn_storage::compress::pool::compress_on_pool(h, std::move(p), 0);
            co_return r ? r->payload.size() : 0;
        }(h, f));
    }
    size_t total = 0;
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        total += next->value_or(0);
    }
    co_return total;
}

void BM_ZstdOnComputePool(benchmark::State& state) {
    auto frags = fragments(kFragments);
    state.SetLabel("compute threads " + std::to_string(varn_base::runtime::compute_pool().size()));
    for (auto _ : state) benchmark::DoNotOptimize(varn_base::runtime::block_on(compress_all(frags)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragments * 262'144));
}
BENCHMARK(BM_ZstdOnComputePool)->Unit(benchmark::kMillisecond)->UseRealTime();

varn_base::Task<size_t> compress_in_turn(std::vector<Bytes> frags) {
    size_t total = 0;
    for (auto& f : frags) {
        auto r = co_await varn_storage::compress::pool::compress_on_pool(Fragment{0, 262'144, 262'144}, f, 0);
        total += r ? r->payload.size() : 0;
    }
    co_return total;
}

// One job at a time through the pool: the hand-over's latency.
void BM_ZstdPoolOneAtATime(benchmark::State& state) {
    auto frags = fragments(32);
    for (auto _ : state) benchmark::DoNotOptimize(varn_base::runtime::block_on(compress_in_turn(frags)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 32 * 262'144));
}
BENCHMARK(BM_ZstdPoolOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same jobs handed straight to the compute pool, waited for on a counter.
void BM_ZstdRawPoolJobs(benchmark::State& state) {
    auto frags = fragments(kFragments);
    for (auto _ : state) {
        std::atomic<size_t> done{0};
        std::vector<varn_storage::compress::CodecResult> results(frags.size());
        for (size_t i = 0; i < frags.size(); ++i) {
            std::vector<uint8_t> out;
            out.reserve(varn_storage::compress::bound(262'144, 0));
            varn_base::runtime::compute_pool().spawn([&done, &results, i, f = frags[i], out = std::move(out)]() mutable {
                results[i] = varn_storage::compress::compress_fragment(Fragment{0, 262'144, 262'144}, f.span(), 0,
                                                                       std::move(out));
                ++done;
            });
        }
        while (done.load() < frags.size()) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragments * 262'144));
}
BENCHMARK(BM_ZstdRawPoolJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work on plain threads, one per compute-pool thread: what the
// machine gives without the pool's hand-over.
void BM_ZstdPlainThreads(benchmark::State& state) {
    auto frags = fragments(kFragments);
    const size_t n = varn_base::runtime::compute_pool().size();
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < n; ++t)
            threads.emplace_back([&] {
                for (size_t i; (i = next++) < frags.size();) {
                    std::vector<uint8_t> out;
                    out.reserve(varn_storage::compress::bound(frags[i].size(), 0));
                    benchmark::DoNotOptimize(varn_storage::compress::compress_fragment(
                        Fragment{0, 262'144, 262'144}, frags[i].span(), 0, std::move(out)));
                }
            });
        for (auto& t : threads) t.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragments * 262'144));
}
BENCHMARK(BM_ZstdPlainThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
