// Ingest of large files into a local store through the fragment write path
// (content-defined chunks, BLAKE3, dedup query, zstd on the compute pool,
// pack-file append), beside the tools that do the nearest single job on the
// same file: `zstd -T16 -6` (compression alone) and `b3sum` on all threads
// (hashing alone). Also: re-ingest of identical content (every chunk
// deduplicated) and hash-only mode beside single-threaded `b3sum`.
//
// Files: 512 MiB of mixed data (tars of /usr/share, cut) and 256 MiB of
// random bytes, made once in a temp folder. Each timing includes reading the
// file, like the tools do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_files.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/loader.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/write.hpp"

namespace fs = std::filesystem;
using namespace varn_storage;
using varn_base::Bytes;

namespace {

constexpr uint64_t kMixedBytes = 512ull << 20;
constexpr uint64_t kRandomBytes = 256ull << 20;

fs::path root() {
    static fs::path dir = bench_files::make_root("ingest");
    return dir;
}

const fs::path& mixed_file() {
    static fs::path p = bench_files::make_mixed(root(), kMixedBytes);
    return p;
}

const fs::path& random_file() {
    static fs::path p = [] {
        auto f = root() / "random.bin";
        std::mt19937_64 rng(7);
        std::vector<uint64_t> block((1 << 20) / 8);
        std::ofstream out(f, std::ios::binary);
        for (uint64_t done = 0; done < kRandomBytes; done += 1 << 20) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
        return f;
    }();
    return p;
}

write::Store open_store(const fs::path& dir) {
    local::ImmutableStoreOptions o;
    o.root = dir;
    o.delayed_write_back = false;
    auto s = local::LocalImmutableStore::open(std::move(o));
    if (!s) std::abort();
    return write::Store(*s);
}

// The product's way in: the file streamed through a few windows, each cut
// and its chunks stored while the next is read.
varn_base::Task<bool> ingest(write::Store store, fs::path file) {
    auto r = co_await write::write_file({}, store, file, {}, {}, nullptr, nullptr);
    if (!r) co_return false;
    auto f = co_await store.flush(0);
    co_return f.has_value();
}

varn_base::Task<bool> load_only(fs::path file) {
    auto loaded = co_await defragment::load_file_bytes(file);
    co_return loaded.has_value();
}

varn_base::Task<bool> hash_only(fs::path file) {
    auto loaded = co_await defragment::load_file_bytes(file);
    if (!loaded) co_return false;
    auto r = co_await fragment_engine::write_chunked(std::move(loaded->content), true, std::nullopt,
                                                     write::Store(nullptr), {}, {}, {}, nullptr, nullptr);
    co_return r.has_value();
}

void run_ingest(benchmark::State& state, const fs::path& file, bool twice) {
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = root() / ("store-" + std::to_string(n++));
        fs::remove_all(dir);
        auto store = open_store(dir);
        if (twice && !varn_base::runtime::block_on(ingest(store, file))) state.SkipWithError("ingest");
        state.ResumeTiming();
        if (!varn_base::runtime::block_on(ingest(store, file))) state.SkipWithError("ingest");
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}

void run_tool(benchmark::State& state, const std::string& command, const fs::path& file) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}

void BM_IngestMixed(benchmark::State& s) { run_ingest(s, mixed_file(), false); }
void BM_ReingestMixed(benchmark::State& s) { run_ingest(s, mixed_file(), true); }
void BM_IngestRandom(benchmark::State& s) { run_ingest(s, random_file(), false); }
void BM_ZstdT16Mixed(benchmark::State& s) {
    run_tool(s, "zstd -q -f -T16 -6 " + mixed_file().string() + " -o " + (root() / "out.zst").string(), mixed_file());
}
void BM_ZstdT16Random(benchmark::State& s) {
    run_tool(s, "zstd -q -f -T16 -6 " + random_file().string() + " -o " + (root() / "out.zst").string(),
             random_file());
}
void BM_B3sumAllMixed(benchmark::State& s) { run_tool(s, "b3sum " + mixed_file().string() + " > /dev/null", mixed_file()); }
void BM_HashOnlyMixed(benchmark::State& s) {
    for (auto _ : s)
        if (!varn_base::runtime::block_on(hash_only(mixed_file()))) s.SkipWithError("hash");
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * fs::file_size(mixed_file())));
}
// Reading the file alone, the share every timing above carries.
void BM_ReadFileMixed(benchmark::State& s) {
    for (auto _ : s)
        if (!varn_base::runtime::block_on(load_only(mixed_file()))) s.SkipWithError("load");
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * fs::file_size(mixed_file())));
}
void BM_B3sumOneThreadMixed(benchmark::State& s) {
    run_tool(s, "b3sum --num-threads 1 " + mixed_file().string() + " > /dev/null", mixed_file());
}

}  // namespace

BENCHMARK(BM_IngestMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdT16Mixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumAllMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReingestMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestRandom)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdT16Random)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashOnlyMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumOneThreadMixed)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root());
    return 0;
}
