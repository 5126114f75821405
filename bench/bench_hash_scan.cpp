// Working-file hashing as a scan does it, beside b3sum on the same files:
//  - 100,000 small files (1 to 16 KiB), warm in the page cache, hashed with
//    64 files in flight, beside `b3sum` over the same files in 16 parallel
//    processes;
//  - the unchanged-file check of a 1 GiB file against its stored list (one
//    BLAKE3 pass, no chunking), beside `b3sum --num-threads 1`;
//  - the same file without a list (streamed content-defined chunking).
//
// Files are made once in a temp folder and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/hash_file.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/write.hpp"

namespace fs = std::filesystem;
using namespace varn_storage;
using varn_base::Bytes;

namespace {

constexpr size_t kSmallFiles = 100'000;
constexpr uint64_t kLargeBytes = 1ull << 30;
constexpr size_t kInFlight = 64;

fs::path root() {
    static fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("varn-bench-hash-scan-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void write_random(const fs::path& p, uint64_t size, std::mt19937_64& rng) {
    std::vector<uint64_t> block(std::min<uint64_t>(size, 1 << 20) / 8 + 1);
    std::ofstream out(p, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

const std::vector<fs::path>& small_files() {
    static std::vector<fs::path> files = [] {
        std::vector<fs::path> out;
        std::mt19937_64 rng(3);
        for (size_t i = 0; i < kSmallFiles; ++i) {
            auto dir = root() / "small" / std::to_string(i / 1000);
            if (i % 1000 == 0) fs::create_directories(dir);
            out.push_back(dir / std::to_string(i));
            write_random(out.back(), 1024 + rng() % (15 * 1024 + 1), rng);
        }
        return out;
    }();
    return files;
}

const fs::path& large_file() {
    static fs::path p = [] {
        auto f = root() / "large.bin";
        std::mt19937_64 rng(5);
        write_random(f, kLargeBytes, rng);
        return f;
    }();
    return p;
}

write::Store open_store() {
    local::ImmutableStoreOptions o;
    o.root = root() / "store";
    o.delayed_write_back = false;
    auto s = local::LocalImmutableStore::open(std::move(o));
    if (!s) std::abort();
    return write::Store(*s);
}

// The large file's fragment lists stored (not its chunks): what a check of
// the unchanged file reads. Its address.
const varn_base::Address& large_list(const write::Store& store) {
    static varn_base::Address address = [&] {
        auto file = write::WorkingFile::open(large_file());
        if (!file) std::abort();
        auto list = write::chunk_list_of(*file);
        if (!list) std::abort();
        auto stored = varn_base::runtime::block_on(write::write_list(
            store, {}, {}, Bytes::from_vector(std::move(*list)), file->size(), {}, false, nullptr, nullptr));
        if (!stored) std::abort();
        return stored->address;
    }();
    return address;
}

varn_base::Task<bool> hash_all(write::Store store, const std::vector<fs::path>* files) {
    varn_base::runtime::JoinSet<bool> set;
    auto one = [](write::Store s, fs::path p) -> varn_base::Task<bool> {
        auto h = write::hash_file(std::move(s), {}, std::move(p), std::nullopt, std::nullopt);
        auto r = co_await std::move(h);
        co_return r.has_value();
    };
    bool ok = true;
    for (const auto& p : *files) {
        set.spawn(one(store, p));
        while (set.len() >= kInFlight) {
            auto next = co_await set.join_next();
            ok = ok && next && *next && **next;
        }
    }
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        ok = ok && *next && **next;
    }
    co_return ok;
}

void run_tool(benchmark::State& state, const std::string& command, uint64_t bytes) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

uint64_t small_bytes() {
    uint64_t n = 0;
    for (const auto& p : small_files()) n += fs::file_size(p);
    return n;
}

void BM_HashScanSmallFiles(benchmark::State& s) {
    auto store = open_store();
    const auto& files = small_files();
    varn_base::runtime::block_on(hash_all(store, &files));  // warm
    for (auto _ : s)
        if (!varn_base::runtime::block_on(hash_all(store, &files))) s.SkipWithError("hash");
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * files.size()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * small_bytes()));
}
void BM_B3sum16WaySmallFiles(benchmark::State& s) {
    small_files();
    run_tool(s, "find " + (root() / "small").string() + " -type f -print0 | xargs -0 -P16 -n 2000 b3sum > /dev/null",
             small_bytes());
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kSmallFiles));
}

void BM_UnchangedCheck1GiB(benchmark::State& s) {
    auto store = open_store();
    const auto expected = large_list(store);
    for (auto _ : s) {
        auto h = varn_base::runtime::block_on(write::hash_file(store, {}, large_file(), expected, kLargeBytes));
        if (!h || *h != expected.hash) s.SkipWithError("not confirmed");
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kLargeBytes));
}
void BM_B3sumOneThread1GiB(benchmark::State& s) {
    run_tool(s, "b3sum --num-threads 1 " + large_file().string() + " > /dev/null", kLargeBytes);
}
void BM_ChunkedHash1GiB(benchmark::State& s) {
    auto store = open_store();
    for (auto _ : s) {
        auto h = varn_base::runtime::block_on(write::hash_file(store, {}, large_file(), std::nullopt, std::nullopt));
        if (!h) s.SkipWithError("hash");
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kLargeBytes));
}

}  // namespace

BENCHMARK(BM_HashScanSmallFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sum16WaySmallFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedCheck1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumOneThread1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkedHash1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root());
    return 0;
}
