// Reading stored content back: 1 GiB of mixed data (a tar of /usr/share,
// repeated up to the size) written once into a local store, then read into a
// file through the fragment read path (tree walk, parallel leaf loads,
// decompression, positional writes, rename), beside `zstd -d -T16` of the
// same content compressed by zstd and `cp` of the plain file.
//
// The streaming read with a slow consumer reports the most memory permits
// its loads held at once (peak_permit_bytes) against the budget it was given
// (budget_bytes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_files.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/time.hpp"
#include "varn_storage/read.hpp"
#include "varn_storage/write.hpp"

namespace fs = std::filesystem;
using namespace varn_storage;
using varn_base::Bytes;

namespace {

constexpr uint64_t kMixedBytes = 1ull << 30;

fs::path root() {
    static fs::path dir = bench_files::make_root("read");
    return dir;
}

const fs::path& mixed_file() {
    static fs::path p = bench_files::make_mixed(root(), kMixedBytes);
    return p;
}

const fs::path& zst_file() {
    static fs::path p = [] {
        auto f = root() / "mixed.tar.zst";
        const std::string cmd = "zstd -q -f -T16 -6 " + mixed_file().string() + " -o " + f.string();
        if (std::system(cmd.c_str()) != 0) std::abort();
        return f;
    }();
    return p;
}

struct Stored {
    read::Store store;
    varn_base::Address address;
};

varn_base::Task<std::optional<varn_base::Address>> ingest(read::Store store, fs::path file) {
    auto r = co_await write::write_file({}, store, file, {}, {}, nullptr, nullptr);
    if (!r) co_return std::nullopt;
    auto f = co_await store.flush(0);
    if (!f) co_return std::nullopt;
    co_return r->address;
}

const Stored& stored() {
    static Stored s = [] {
        local::ImmutableStoreOptions o;
        o.root = root() / "store";
        o.delayed_write_back = false;
        auto opened = local::LocalImmutableStore::open(std::move(o));
        if (!opened) std::abort();
        read::Store store(*opened);
        auto a = varn_base::runtime::block_on(ingest(store, mixed_file()));
        if (!a) std::abort();
        return Stored{store, *a};
    }();
    return s;
}

void BM_ReadIntoFileMixed(benchmark::State& state) {
    const auto& s = stored();
    const auto target = root() / "out.tar";
    for (auto _ : state) {
        auto r = varn_base::runtime::block_on(
            read::read_into_file({}, s.store, target, ".~varntemp", {}, s.address, nullptr));
        if (!r) state.SkipWithError("read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(mixed_file())));
}

void run_tool(benchmark::State& state, const std::string& command) {
    (void)stored();
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(mixed_file())));
}

void BM_ZstdDecompressT16Mixed(benchmark::State& s) {
    run_tool(s, "zstd -q -f -d -T16 " + zst_file().string() + " -o " + (root() / "out.zstd.tar").string());
}
void BM_CpMixed(benchmark::State& s) { run_tool(s, "cp " + mixed_file().string() + " " + (root() / "out.cp.tar").string()); }

// A consumer that takes each piece and waits a little before the next.
varn_base::Task<uint64_t> slow_consumer(varn_base::sync::mpsc::Receiver<Bytes> rx) {
    uint64_t received = 0;
    while (auto item = co_await rx.recv()) {
        received += item->size();
        co_await varn_base::time::sleep(std::chrono::microseconds(50));
    }
    co_return received;
}

void BM_StreamSlowConsumerMixed(benchmark::State& state) {
    const auto& s = stored();
    constexpr uint64_t kBudgetBytes = 64ull << 20;
    concurrency::PermitPools pools;
    auto sem = pools.memory_permits();
    const size_t budget = buffer_permits(kBudgetBytes);
    auto held = varn_base::sync::Semaphore::try_acquire_owned(sem, sem->available_permits() - budget);
    if (!held) std::abort();
    size_t lowest = budget;
    for (auto _ : state) {
        auto [tx, rx] = varn_base::sync::mpsc::channel<Bytes>(4);
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done.load()) {
                lowest = std::min(lowest, sem->available_permits());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto consumer = varn_base::runtime::spawn(slow_consumer(std::move(rx)));
        auto size = varn_base::runtime::block_on(read::read_stream(s.store, nullptr, {}, s.address, {}, std::move(tx), pools));
        auto got = std::move(consumer).wait();
        done = true;
        watch.join();
        if (!size || !got || *got != *size) state.SkipWithError("stream");
    }
    state.counters["budget_bytes"] = static_cast<double>(budget) * 1024;
    state.counters["peak_permit_bytes"] = static_cast<double>(budget - lowest) * 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(mixed_file())));
}

}  // namespace

BENCHMARK(BM_ReadIntoFileMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZstdDecompressT16Mixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StreamSlowConsumerMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root(), ec);
    return 0;
}
