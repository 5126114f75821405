// A revision state of 1,000,000 nodes (1,000 directories of 999 files) built
// once and stored through a real local immutable store (the write path with
// its compression; reads fetch and decompress fragments from the store).
//
// (1) Path resolution of 10,000 random paths: cold (a state just opened, so
//     every node block and name table is read from the store) and warm
//     (every block in memory), beside an unordered_map of the lower-cased
//     full paths.
// (2) Serialization after touching k node blocks (k = 1, 64, all): bytes of
//     node block images per second, beside 16 threads hashing (BLAKE3) and
//     compressing (zstd level 6) the same images. Time per block should stay
//     flat as k grows.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "varn_base/lower.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/tree.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/local/immutable_store.hpp"

namespace fs = std::filesystem;
using namespace varn_revision;
using varn_base::Address;
using varn_base::Hash;

namespace {

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 999;
constexpr int kLookups = 10000;

std::string dir_name(int d) { return "Directory-" + std::to_string(d); }
std::string file_name(int f) { return "File_" + std::to_string(f) + ".Dat"; }

struct Stored {
    fs::path dir;
    std::shared_ptr<varn_storage::local::LocalImmutableStore> local;
    immutable::ContentReader reader;
    immutable::ContentWriter writer;
    state::RepositoryHandle repo;
    Hash signature;
    std::vector<std::string> paths;  // the lookups, in mixed case
    std::unordered_map<std::string, uint32_t> lower;  // lower-cased full path -> node

    Stored() {
        dir = fs::temp_directory_path() / ("varn-bench-state-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        varn_storage::local::ImmutableStoreOptions o;
        o.root = dir;
        auto opened = varn_storage::local::LocalImmutableStore::open(std::move(o));
        if (!opened) std::abort();
        local = *opened;
        writer = immutable::content_writer({varn_storage::write::Store(local), {}, nullptr}, {});
        reader = [s = local](const Address& a, uint64_t max) -> std::expected<std::vector<uint8_t>, StoreError> {
            auto got = s->get({}, a, varn_storage::local::MatchFull);
            if (!got) return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            const auto& [fragment, payload] = *got;
            std::vector<uint8_t> out;
            if (varn_storage::is_compressed(fragment)) {
                auto plain = varn_storage::compress::decompress_new(fragment, payload.span());
                if (!plain) return std::unexpected(StoreError::internal("decompress"));
                out.assign(plain->payload.span().begin(), plain->payload.span().end());
            } else {
                out.assign(payload.span().begin(), payload.span().end());
            }
            if (out.size() > max) return varn_error_set::fail(varn_error_set::kind::Oversized{"too large"});
            return out;
        };
        auto r = std::make_shared<state::StateRepository>();
        r->reader = reader;
        repo = r;

        auto s = state::State::empty();
        for (int d = 0; d < kDirs; ++d) {
            node::Node rec;
            rec.name_hash = node_name_hash(dir_name(d));
            const uint32_t id = *s->allocate_node(reader, 0, dir_name(d), rec);
            for (int f = 0; f < kFilesPerDir; ++f) {
                node::Node fr;
                fr.flags = 0x1;
                fr.size = uint64_t(f);
                fr.name_hash = node_name_hash(file_name(f));
                const uint32_t file = *s->allocate_node(reader, id, file_name(f), fr);
                lower.emplace(varn_base::to_lower(dir_name(d) + "/" + file_name(f)), file);
            }
        }
        auto sig = s->serialize(reader, writer);
        if (!sig) std::abort();
        signature = *sig;
        std::mt19937_64 rng(11);
        for (int i = 0; i < kLookups; ++i) {
            const int d = int(rng() % kDirs), f = int(rng() % kFilesPerDir);
            paths.push_back(dir_name(d) + "/" + file_name(f));
        }
    }
    ~Stored() {
        local.reset();
        fs::remove_all(dir);
    }
};

Stored& stored() {
    static Stored s;
    return s;
}

void resolve_all(benchmark::State& bench, const state::StateHandle& s) {
    auto& st = stored();
    for (const auto& p : st.paths) {
        auto found = state::State::resolve_path(s, st.repo, p);
        if (!found) bench.SkipWithError("resolve");
        benchmark::DoNotOptimize(found);
    }
}

void BM_ResolveCold(benchmark::State& bench) {
    auto& st = stored();
    for (auto _ : bench) {
        bench.PauseTiming();
        auto s = *state::State::read_state_data(st.reader, st.signature);
        bench.ResumeTiming();
        resolve_all(bench, s);
    }
    bench.SetItemsProcessed(int64_t(bench.iterations()) * kLookups);
}
BENCHMARK(BM_ResolveCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveWarm(benchmark::State& bench) {
    auto& st = stored();
    auto s = *state::State::read_state_data(st.reader, st.signature);
    resolve_all(bench, s);  // every block now in memory (5000 recent blocks kept)
    for (auto _ : bench) resolve_all(bench, s);
    bench.SetItemsProcessed(int64_t(bench.iterations()) * kLookups);
}
BENCHMARK(BM_ResolveWarm)->Unit(benchmark::kMillisecond);

void BM_ResolveUnorderedMap(benchmark::State& bench) {
    auto& st = stored();
    // The peer lower-cases its keys once, as a map kept for lookups would.
    std::vector<std::string> keys;
    keys.reserve(st.paths.size());
    for (const auto& p : st.paths) keys.push_back(varn_base::to_lower(p));
    for (auto _ : bench) {
        for (const auto& key : keys) {
            auto it = st.lower.find(key);
            if (it == st.lower.end()) bench.SkipWithError("map");
            benchmark::DoNotOptimize(it);
        }
    }
    bench.SetItemsProcessed(int64_t(bench.iterations()) * kLookups);
}
BENCHMARK(BM_ResolveUnorderedMap)->Unit(benchmark::kMillisecond);

// The first k node blocks of a freshly opened state, each with one node's
// size changed so that its bytes are new to the store.
std::vector<std::shared_ptr<state::NodeBlockHandle>> touch(const state::StateHandle& s, uint64_t k, uint64_t salt) {
    auto& st = stored();
    std::vector<std::shared_ptr<state::NodeBlockHandle>> blocks;
    for (uint64_t b = 0; b < k; ++b) {
        auto block = *s->name_table(st.reader, b);
        {
            std::unique_lock lk(block->lock());
            auto n = block->data().node(1);
            n.size = salt;
            block->data().set_node(1, n);
            block->data().set_flags(block->data().flags() | node::BlockFlags::Modified);
        }
        s->mark_node_block_modified(block, b);
        blocks.push_back(std::move(block));
    }
    s->mark_modified();
    return blocks;
}

uint64_t block_total() {
    auto& st = stored();
    auto s = *state::State::read_state_data(st.reader, st.signature);
    return s->deserialize_tree(st.reader)->block_count();
}

void BM_Serialize(benchmark::State& bench) {
    auto& st = stored();
    const uint64_t k = bench.range(0) ? uint64_t(bench.range(0)) : block_total();
    // Google Benchmark calls this function several times on one store: the
    // salt runs on across calls, or later calls would find their blocks
    // stored already and skip compression and writes.
    static uint64_t salt = 1'000'000;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto s = *state::State::read_state_data(st.reader, st.signature);
        auto held = touch(s, k, ++salt);
        bench.ResumeTiming();
        if (!s->serialize(st.reader, st.writer)) bench.SkipWithError("serialize");
    }
    bench.SetBytesProcessed(int64_t(bench.iterations() * k * node::NodeBlockData::kSize));
    bench.counters["blocks"] = double(k);
    bench.counters["per_block"] =
        benchmark::Counter(double(bench.iterations() * k), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Serialize)->Arg(1)->Arg(64)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, with a writer that only keeps the bytes in memory: what the
// state's own work costs apart from the store's write path.
void BM_SerializeToMemory(benchmark::State& bench) {
    auto& st = stored();
    const uint64_t k = bench.range(0) ? uint64_t(bench.range(0)) : block_total();
    std::mutex mu;
    std::map<Address, std::vector<uint8_t>> kept;
    immutable::ContentWriter memory = [&](const Address& a, std::span<const uint8_t> bytes)
        -> std::expected<void, StoreError> {
        std::lock_guard lk(mu);
        kept[a].assign(bytes.begin(), bytes.end());
        return {};
    };
    uint64_t salt = 2'000'000;
    for (auto _ : bench) {
        bench.PauseTiming();
        kept.clear();
        auto s = *state::State::read_state_data(st.reader, st.signature);
        auto held = touch(s, k, ++salt);
        bench.ResumeTiming();
        if (!s->serialize(st.reader, memory)) bench.SkipWithError("serialize");
    }
    bench.SetBytesProcessed(int64_t(bench.iterations() * k * node::NodeBlockData::kSize));
}
BENCHMARK(BM_SerializeToMemory)->Arg(64)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same block images hashed and compressed by 16 threads.
void BM_Blake3Zstd6x16(benchmark::State& bench) {
    auto& st = stored();
    const uint64_t k = block_total();
    std::vector<std::vector<uint8_t>> images;
    {
        auto s = *state::State::read_state_data(st.reader, st.signature);
        auto held = touch(s, k, 7);
        for (auto& b : held) {
            std::shared_lock lk(b->lock());
            images.push_back(node::encode_node_block(b->data(), b->data().name_table_hash()));
        }
    }
    for (auto _ : bench) {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                std::vector<uint8_t> out(ZSTD_compressBound(node::NodeBlockData::kSize));
                for (size_t i = t; i < images.size(); i += 16) {
                    benchmark::DoNotOptimize(Hash::of(images[i]));
                    benchmark::DoNotOptimize(
                        ZSTD_compress(out.data(), out.size(), images[i].data(), images[i].size(), 6));
                }
            });
        for (auto& th : threads) th.join();
    }
    bench.SetBytesProcessed(int64_t(bench.iterations() * k * node::NodeBlockData::kSize));
}
BENCHMARK(BM_Blake3Zstd6x16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
