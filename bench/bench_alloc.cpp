// Allocation-heavy work on many threads: the system backend (glibc malloc)
// against the default backend (mimalloc), each called directly, and the global
// entry points as the process chose them (VARN_ALLOCATOR).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "varn_base/allocator.hpp"

namespace va = varn_base::allocator;

namespace {

constexpr std::size_t kLive = 256;  // blocks each thread keeps alive

// Sizes of short-lived engine objects: strings, small vectors, task states.
inline std::size_t next_size(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return 16 + (x % 496);
}

struct Ring {
    std::array<void*, kLive> blocks{};
    std::array<std::size_t, kLive> sizes{};
};

template <class Alloc, class Free>
void churn(benchmark::State& state, Alloc alloc, Free release) {
    std::uint32_t seed = 0x9e3779b9u + static_cast<std::uint32_t>(state.thread_index());
    Ring ring;
    for (std::size_t i = 0; i < kLive; ++i) {
        ring.sizes[i] = next_size(seed);
        ring.blocks[i] = alloc(ring.sizes[i]);
    }
    std::size_t slot = 0;
    for (auto _ : state) {
        release(ring.blocks[slot], ring.sizes[slot]);
        const std::size_t size = next_size(seed);
        void* p = alloc(size);
        static_cast<char*>(p)[0] = 1;  // touch it, as a real user would
        ring.blocks[slot] = p;
        ring.sizes[slot] = size;
        slot = (slot + 1) % kLive;
    }
    for (std::size_t i = 0; i < kLive; ++i) release(ring.blocks[i], ring.sizes[i]);
    state.SetItemsProcessed(state.iterations());
}

void BM_SmallAllocs(benchmark::State& state, va::BackendKind kind) {
    const va::Allocator a = va::backend(kind);
    churn(
        state, [&](std::size_t size) { return a.alloc(va::Layout{size, 8}); },
        [&](void* p, std::size_t size) { a.dealloc(p, va::Layout{size, 8}); });
}

void BM_SmallAllocsOperatorNew(benchmark::State& state) {
    churn(
        state, [](std::size_t size) { return ::operator new(size); },
        [](void* p, std::size_t size) { ::operator delete(p, size); });
    state.SetLabel(std::string(va::backend_name(va::selection().backend)));
}

// Chunk-sized zeroed blocks, as GrowVec takes them from the engine heap.
void BM_ZeroedChunks(benchmark::State& state, va::BackendKind kind) {
    const va::Allocator a = va::backend(kind);
    const va::Layout layout{3072, 8};
    std::array<void*, 64> live{};
    std::size_t slot = 0;
    for (auto _ : state) {
        if (live[slot]) a.dealloc(live[slot], layout);
        live[slot] = a.alloc_zeroed(layout);
        benchmark::DoNotOptimize(live[slot]);
        slot = (slot + 1) % live.size();
    }
    for (void* p : live)
        if (p) a.dealloc(p, layout);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_SmallAllocs, system, va::BackendKind::System)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallAllocs, default, va::BackendKind::Default)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SmallAllocsOperatorNew)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_ZeroedChunks, system, va::BackendKind::System)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_ZeroedChunks, default, va::BackendKind::Default)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
