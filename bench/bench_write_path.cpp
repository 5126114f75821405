// Single-fragment writes of 64 KiB compressible blocks into a real local
// immutable store, as the state's serialization makes them: each write runs
// to its end for a synchronous caller (the content seam), from 1 and from 16
// threads at once. Beside them: the store's blocking put of the same blocks
// already compressed (the store's own share), and zstd level 6 plus BLAKE3 of
// the same blocks on as many threads (the work a write cannot avoid).
// Time per write should stay near the compression's and fall with threads.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "varn_base/runtime.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/local/immutable_store.hpp"

namespace fs = std::filesystem;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;

namespace {

constexpr size_t kBlockBytes = 65536;
constexpr size_t kBlocks = 2048;

fs::path bench_dir(const std::string& name) {
    auto p = fs::temp_directory_path() / ("varn-bench-write-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Blocks of 64-byte records with a few varying fields each: zstd packs them
// to a fraction, much as it does the state's node blocks.
std::vector<std::vector<uint8_t>> make_blocks(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> blocks(kBlocks, std::vector<uint8_t>(kBlockBytes));
    for (auto& b : blocks)
        for (size_t off = 0; off < kBlockBytes; off += 64) {
            const uint64_t fields[3] = {off / 64, rng() & 0xFFFF, rng() % 1000};
            std::memcpy(b.data() + off, fields, sizeof fields);
        }
    return blocks;
}

template <class F>
void parallel(size_t threads, size_t n, F f) {
    std::vector<std::jthread> ts;
    for (size_t t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (size_t i = t; i < n; i += threads) f(i);
        });
}

std::shared_ptr<varn_storage::local::LocalImmutableStore> open_store(const fs::path& root) {
    varn_storage::local::ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    auto s = varn_storage::local::LocalImmutableStore::open(std::move(o));
    if (!s) std::abort();
    // The group folders and pack files are made here, outside the timing: a
    // store in use has them.
    if (!(*s)->load_all()) std::abort();
    return *s;
}

void per_write_counters(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(int64_t(state.iterations() * n * kBlockBytes));
    state.counters["per_write"] =
        benchmark::Counter(double(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each iteration: fresh blocks and a fresh store (outside the timing), then
// `threads` threads make every write that `prepare(blocks, store)` returns
// for block i.
template <class Prepare>
void timed_writes(benchmark::State& state, const char* name, uint64_t seed, Prepare prepare) {
    const size_t threads = size_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto blocks = make_blocks(++seed);
        auto dir = bench_dir(name);
        auto local = open_store(dir);
        std::optional<decltype(prepare(blocks, local))> write;
        write.emplace(prepare(blocks, local));
        std::atomic<bool> failed{false};
        state.ResumeTiming();
        parallel(threads, blocks.size(), [&](size_t i) {
            if (!(*write)(i)) failed = true;
        });
        state.PauseTiming();
        if (failed) state.SkipWithError(name);
        write.reset();  // it may hold the store too
        local.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    per_write_counters(state, kBlocks);
}

using Blocks = std::vector<std::vector<uint8_t>>;
using LocalStore = std::shared_ptr<varn_storage::local::LocalImmutableStore>;

// Through the content seam: address, dedup query, compression, pack append
// and index record, each write waited for by its own thread.
void BM_SeamWrite(benchmark::State& state) {
    timed_writes(state, "seam", 1, [](const Blocks& blocks, const LocalStore& local) {
        auto writer = varn_revision::immutable::content_writer({varn_storage::write::Store(local), {}, nullptr}, {});
        return [&blocks, writer](size_t i) {
            return writer(Address{Hash::of(blocks[i]), {}}, blocks[i]).has_value();
        };
    });
}
BENCHMARK(BM_SeamWrite)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The store's own put of the blocks compressed beforehand.
void BM_StorePutCompressed(benchmark::State& state) {
    struct Packed {
        Address address;
        varn::Fragment fragment;
        Bytes payload;
    };
    timed_writes(state, "put", 100, [](const Blocks& blocks, const LocalStore& local) {
        auto packed = std::make_shared<std::vector<Packed>>();
        for (auto& b : blocks) {
            const varn::Fragment plain{0, uint32_t(kBlockBytes), kBlockBytes};
            auto c = varn_storage::compress::compress_fragment(plain, b, varn_storage::compress::kAlgorithmZstd, {},
                                                               varn_storage::compress::Codecs::system());
            if (!c) std::abort();
            packed->push_back({Address{Hash::of(b), {}}, c->fragment, std::move(c->payload)});
        }
        return [packed, local](size_t i) {
            const auto& p = (*packed)[i];
            return local->put({}, p.address, p.fragment, p.payload, false).has_value();
        };
    });
}
BENCHMARK(BM_StorePutCompressed)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// BLAKE3 and zstd level 6 of the same blocks, nothing stored.
void BM_Blake3Zstd6(benchmark::State& state) {
    const size_t threads = size_t(state.range(0));
    auto blocks = make_blocks(7);
    for (auto _ : state) {
        parallel(threads, blocks.size(), [&](size_t i) {
            thread_local std::vector<uint8_t> out(ZSTD_compressBound(kBlockBytes));
            benchmark::DoNotOptimize(Hash::of(blocks[i]));
            benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), blocks[i].data(), kBlockBytes, 6));
        });
    }
    per_write_counters(state, kBlocks);
}
BENCHMARK(BM_Blake3Zstd6)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
