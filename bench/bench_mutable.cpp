// The mutable store: 16 threads storing and swapping random keys, a durable
// flush, a reopen with a full listing; LevelDB beside it (writes without
// sync plus one synced write; open plus a full scan). Compaction throughput
// of live bytes beside cp + sync of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "varn_storage/local/mutable_store.hpp"
#include "varn_storage/local/store_maintenance.hpp"

#ifdef VARN_BENCH_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif

using namespace varn_storage::local;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 16;

fs::path fresh_dir(const char* name) {
    auto p = fs::temp_directory_path() / (std::string("varn_bench_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

MutableKey key_of(uint64_t i) {
    MutableKey k{};
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 7;
    for (size_t b = 0; b < 32; b += 8) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        std::memcpy(k.data() + b, &x, 8);
    }
    return k;
}
MutableValue value_of(uint64_t i, uint8_t round) {
    MutableValue v{};
    std::memcpy(v.data(), &i, 8);
    v[31] = round;
    return v;
}

std::shared_ptr<LocalMutableStore> open_store(const fs::path& root) {
    MutableStoreOptions o;
    o.root = root;
    return std::move(*LocalMutableStore::open(o));
}

// Stores every key of the thread's share, then swaps it to a second value.
void fill(LocalMutableStore& s, uint64_t n) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&s, n, t] {
            for (uint64_t i = static_cast<uint64_t>(t); i < n; i += kThreads) {
                (void)s.store({}, key_of(i), 1, value_of(i, 1));
                (void)s.compare_and_swap({}, key_of(i), 1, value_of(i, 1), value_of(i, 2));
            }
        });
}

void BM_MutableStoreAndSwap16(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("mutable_fill");
        auto s = open_store(dir);
        state.ResumeTiming();
        fill(*s, n);
        state.PauseTiming();
        s.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * 2));
}

void BM_MutableDurableFlush(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("mutable_flush");
        auto s = open_store(dir);
        fill(*s, n);
        state.ResumeTiming();
        if (!s->flush(true)) state.SkipWithError("flush failed");
        state.PauseTiming();
        s.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MutableReopenList(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    auto dir = fresh_dir("mutable_list");
    {
        auto s = open_store(dir);
        fill(*s, n);
        (void)s->flush(true);
    }
    for (auto _ : state) {
        auto s = open_store(dir);
        auto items = s->list({}, 1);
        if (items.size() != n) state.SkipWithError("listing lost entries");
        benchmark::DoNotOptimize(items.data());
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

#ifdef VARN_BENCH_LEVELDB
std::unique_ptr<leveldb::DB> open_leveldb(const fs::path& dir) {
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(o, dir.string(), &db).ok()) return nullptr;
    return std::unique_ptr<leveldb::DB>(db);
}

// The same work: a put, then a read-compare-write of a second value (LevelDB
// has no compare-and-swap; a Get and a Put stand for it).
void leveldb_fill(leveldb::DB& db, uint64_t n) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&db, n, t] {
            leveldb::WriteOptions w;
            std::string got;
            for (uint64_t i = static_cast<uint64_t>(t); i < n; i += kThreads) {
                auto k = key_of(i);
                leveldb::Slice key(reinterpret_cast<const char*>(k.data()), 32);
                auto v1 = value_of(i, 1), v2 = value_of(i, 2);
                (void)db.Put(w, key, leveldb::Slice(reinterpret_cast<const char*>(v1.data()), 32));
                (void)db.Get({}, key, &got);
                (void)db.Put(w, key, leveldb::Slice(reinterpret_cast<const char*>(v2.data()), 32));
            }
        });
}

void BM_LevelDBPutThenSync16(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("leveldb_put");
        auto db = open_leveldb(dir);
        state.ResumeTiming();
        leveldb_fill(*db, n);
        leveldb::WriteOptions sync;
        sync.sync = true;
        (void)db->Put(sync, "sync-marker", "1");
        state.PauseTiming();
        db.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * 2));
}

void BM_LevelDBOpenScan(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    auto dir = fresh_dir("leveldb_scan");
    {
        auto db = open_leveldb(dir);
        leveldb_fill(*db, n);
    }
    for (auto _ : state) {
        auto db = open_leveldb(dir);
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator({}));
        uint64_t count = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
        if (count != n) state.SkipWithError("scan lost entries");
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
#endif

// ---------------------------------------------------------------- compaction

constexpr uint64_t kPayload = 4096;

// Fills a store with `live` bytes of live payloads and as many dead ones.
std::shared_ptr<LocalImmutableStore> dead_half(const fs::path& dir, uint64_t live) {
    ImmutableStoreOptions o;
    o.root = dir;
    o.delayed_write_back = false;
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    o.compaction_parallelism = 16;
    auto s = std::move(*LocalImmutableStore::open(o));
    std::vector<uint8_t> c(kPayload);
    std::mt19937_64 rng(1);
    for (uint64_t i = 0; i < 2 * live / kPayload; ++i) {
        for (auto& b : c) b = static_cast<uint8_t>(rng());
        varn_base::Address a{varn_base::Hash::of(std::span<const uint8_t>(c)), {}};
        (void)s->put({}, a, Fragment{0, kPayload, kPayload}, varn_base::Bytes::copy_of(c), false);
        if (i % 2) {
            ObliterateCounters n;
            (void)s->obliterate({}, a, n);
        }
    }
    (void)s->flush(true);
    return s;
}

void BM_CompactionLiveBytes(benchmark::State& state) {
    const uint64_t live = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("compaction");
        auto s = dead_half(dir, live);
        state.ResumeTiming();
        std::optional<uint64_t> at;
        do {
            auto r = compaction_step(*s, 1, at);
            if (!r) {
                state.SkipWithError("compaction failed");
                break;
            }
            at = *r;
        } while (at);
        state.PauseTiming();
        if (s->total_pack_size() != live) state.SkipWithError("compaction left dead bytes");
        s.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * live));
}

void BM_CpSyncSameBytes(benchmark::State& state) {
    const uint64_t live = static_cast<uint64_t>(state.range(0)) << 20;
    auto dir = fresh_dir("cp");
    {
        std::vector<uint8_t> c(1 << 20);
        std::mt19937_64 rng(2);
        for (auto& b : c) b = static_cast<uint8_t>(rng());
        FILE* f = std::fopen((dir / "src").c_str(), "wb");
        for (uint64_t m = 0; m < (live >> 20); ++m) std::fwrite(c.data(), 1, c.size(), f);
        std::fclose(f);
    }
    const std::string cmd = "cp " + (dir / "src").string() + " " + (dir / "dst").string() + " && sync " + (dir / "dst").string();
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(dir / "dst");
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * live));
}

}  // namespace

BENCHMARK(BM_MutableStoreAndSwap16)->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutableDurableFlush)->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutableReopenList)->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VARN_BENCH_LEVELDB
BENCHMARK(BM_LevelDBPutThenSync16)->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDBOpenScan)->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_CompactionLiveBytes)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpSyncSameBytes)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
