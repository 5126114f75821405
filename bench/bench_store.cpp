// The local immutable store against simple baselines, in one run so that the
// ratios compare like with like:
//  - put throughput, 16 threads, unique incompressible fragments, ending with
//    a durable flush; beside fio writing the same bytes sequentially and a
//    plain file-per-object store (one file per fragment, all synced);
//  - query and get after a cold reopen, 16 threads; beside LevelDB random Get
//    of the same keys and a bare pread of the same payloads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "varn_storage/local/immutable_store.hpp"
#ifdef VARN_BENCH_LEVELDB
#include <leveldb/db.h>
#endif

using namespace varn_storage::local;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 16;
constexpr size_t kTotalBytes = 64u << 20;  // per put run

fs::path bench_dir(const char* name) {
    auto p = fs::temp_directory_path() / (std::string("varn-bench-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

struct Item {
    varn_base::Address address;
    varn_base::Bytes payload;
};

// Unique incompressible fragments (random bytes) addressed by their hash.
std::vector<Item> make_items(size_t size, size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Item> items(count);
    for (auto& it : items) {
        std::vector<uint8_t> b(size);
        for (size_t k = 0; k < size; k += 8) {
            uint64_t r = rng();
            std::memcpy(b.data() + k, &r, std::min<size_t>(8, size - k));
        }
        it.address = {varn_base::Hash::of(std::span<const uint8_t>(b)), {}};
        it.payload = varn_base::Bytes::from_vector(std::move(b));
    }
    return items;
}

template <class F>
void parallel(size_t n, F f) {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); i < n; i += kThreads) f(i);
        });
}

std::shared_ptr<LocalImmutableStore> open_store(const fs::path& root) {
    ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    return std::move(*LocalImmutableStore::open(std::move(o)));
}

const Partition kPartition{};

void BM_StorePut(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto items = make_items(size, kTotalBytes / size, 1);
    for (auto _ : state) {
        auto dir = bench_dir("put");
        auto store = open_store(dir);
        parallel(items.size(), [&](size_t i) {
            Fragment f{0, static_cast<uint32_t>(size), size};
            if (!store->put(kPartition, items[i].address, f, items[i].payload, false)) std::abort();
        });
        if (!store->flush(true)) std::abort();
        state.PauseTiming();
        store.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_StorePut)->Arg(64 << 10)->Arg(4 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FileObjectPut(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto items = make_items(size, kTotalBytes / size, 1);
    for (auto _ : state) {
        auto dir = bench_dir("files");
        for (int i = 0; i < 256; ++i) fs::create_directories(dir / std::to_string(i));
        parallel(items.size(), [&](size_t i) {
            auto hex = items[i].address.hash.fmt_hex();
            auto path = dir / std::to_string(items[i].address.hash.bytes[0]) / hex;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::write(fd, items[i].payload.data(), size) != static_cast<ssize_t>(size)) std::abort();
            ::fdatasync(fd);
            ::close(fd);
        });
        parallel(256, [&](size_t i) {
            int fd = ::open((dir / std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY);
            ::fsync(fd);
            ::close(fd);
        });
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_FileObjectPut)->Arg(64 << 10)->Arg(4 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// fio's own job time (its "job_runtime", in ms), from its JSON report: the
// program's start-up, several times the job itself, is no part of the write.
std::optional<double> fio_job_seconds(const fs::path& report) {
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find("\"job_runtime\"");
    if (at == std::string::npos) return std::nullopt;
    const auto colon = text.find(':', at);
    if (colon == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + colon + 1, nullptr) / 1000.0;
}

void BM_FioSequentialWrite(benchmark::State& state) {
    const size_t bs = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto dir = bench_dir("fio");
        const auto report = dir / "report.json";
        std::string cmd = "fio --name=seq --rw=write --bs=" + std::to_string(bs) + " --size=" +
                          std::to_string(kTotalBytes) +
                          " --end_fsync=1 --ioengine=psync --output-format=json --output=" + report.string() +
                          " --directory=" + dir.string();
        const int status = std::system(cmd.c_str());
        const auto seconds = status == 0 ? fio_job_seconds(report) : std::nullopt;
        fs::remove_all(dir);
        if (!seconds) {
            state.SkipWithError("fio failed");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_FioSequentialWrite)->Arg(64 << 10)->Arg(4 << 10)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- reads

constexpr size_t kReadItems = 16384;
constexpr size_t kReadSize = 4 << 10;

struct ReadFixture {
    std::vector<Item> items = make_items(kReadSize, kReadItems, 2);
    fs::path dir = bench_dir("read");
    std::vector<size_t> order;
    ReadFixture() {
        auto store = open_store(dir);
        for (auto& it : items)
            if (!store->put(kPartition, it.address, Fragment{0, kReadSize, kReadSize}, it.payload, false)) std::abort();
        if (!store->flush(true)) std::abort();
        order.resize(kReadItems);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
    }
    ~ReadFixture() { fs::remove_all(dir); }
};
ReadFixture& read_fixture() {
    static ReadFixture f;
    return f;
}

void BM_StoreQueryAfterReopen(benchmark::State& state) {
    auto& f = read_fixture();
    for (auto _ : state) {
        auto store = open_store(f.dir);
        parallel(kReadItems, [&](size_t i) {
            if (*store->query(kPartition, f.items[f.order[i]].address, MatchFull) != MatchFull) std::abort();
        });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadItems));
}
BENCHMARK(BM_StoreQueryAfterReopen)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StoreGetAfterReopen(benchmark::State& state) {
    auto& f = read_fixture();
    for (auto _ : state) {
        auto store = open_store(f.dir);
        parallel(kReadItems, [&](size_t i) {
            auto r = store->get(kPartition, f.items[f.order[i]].address, MatchFull);
            if (!r || r->second.size() != kReadSize) std::abort();
        });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadItems));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadItems * kReadSize));
}
BENCHMARK(BM_StoreGetAfterReopen)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BarePread(benchmark::State& state) {
    auto& f = read_fixture();
    auto path = f.dir / "bare";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (auto& it : f.items)
            if (::write(fd, it.payload.data(), kReadSize) != static_cast<ssize_t>(kReadSize)) std::abort();
        ::close(fd);
    }
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        parallel(kReadItems, [&](size_t i) {
            std::vector<uint8_t> buf(kReadSize);
            if (::pread(fd, buf.data(), kReadSize, static_cast<off_t>(f.order[i] * kReadSize)) != static_cast<ssize_t>(kReadSize))
                std::abort();
            benchmark::DoNotOptimize(buf.data());
        });
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadItems));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadItems * kReadSize));
}
BENCHMARK(BM_BarePread)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef VARN_BENCH_LEVELDB
void BM_LevelDbGetAfterReopen(benchmark::State& state) {
    auto& f = read_fixture();
    auto path = f.dir / "leveldb";
    {
        leveldb::Options o;
        o.create_if_missing = true;
        leveldb::DB* db = nullptr;
        if (!leveldb::DB::Open(o, path.string(), &db).ok()) std::abort();
        for (auto& it : f.items) {
            auto key = it.address.to_bytes();
            leveldb::Slice k(reinterpret_cast<const char*>(key.data()), key.size());
            leveldb::Slice v(reinterpret_cast<const char*>(it.payload.data()), kReadSize);
            leveldb::WriteOptions w;
            if (!db->Put(w, k, v).ok()) std::abort();
        }
        delete db;
    }
    for (auto _ : state) {
        leveldb::Options o;
        leveldb::DB* db = nullptr;
        if (!leveldb::DB::Open(o, path.string(), &db).ok()) std::abort();
        parallel(kReadItems, [&](size_t i) {
            auto key = f.items[f.order[i]].address.to_bytes();
            std::string value;
            if (!db->Get(leveldb::ReadOptions(), leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()), &value).ok())
                std::abort();
        });
        delete db;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadItems));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadItems * kReadSize));
}
BENCHMARK(BM_LevelDbGetAfterReopen)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
