// The in-memory state tree once its blocks are loaded: a path resolution
// (hash compares along sibling chains), a walk that reports every node of a
// tree with its path, and a recursive discard of a whole subtree.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/discard.hpp"
#include "varn_revision/state/walk.hpp"

using namespace varn_revision;
using varn_base::Address;
using varn_base::Hash;

namespace {

// 16 directories of 255 files each, allocated into an empty state.
struct Tree {
    std::map<Address, std::vector<uint8_t>> content;
    state::RepositoryHandle repo;
    state::StateHandle s;
    Tree() {
        auto r = std::make_shared<state::StateRepository>();
        r->reader = [this](const Address& a, uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
            auto it = content.find(a);
            if (it == content.end()) return varn_error_set::fail(varn_error_set::kind::AddressNotFound{a});
            return it->second;
        };
        repo = r;
        s = state::State::empty();
        for (int d = 0; d < 16; ++d) {
            const std::string dir = "dir" + std::to_string(d);
            node::Node rec;
            rec.name_hash = node_name_hash(dir);
            const uint32_t id = *s->allocate_node(repo->reader, 0, dir, rec);
            for (int f = 0; f < 255; ++f) {
                const std::string file = "file" + std::to_string(f) + ".bin";
                node::Node fr;
                fr.flags = 0x1;
                fr.name_hash = node_name_hash(file);
                (void)s->allocate_node(repo->reader, id, file, fr);
            }
        }
    }
};

void BM_ResolvePath(benchmark::State& state) {
    Tree t;
    for (auto _ : state) benchmark::DoNotOptimize(state::State::resolve_path(t.s, t.repo, "dir7/file3.bin"));
}
BENCHMARK(BM_ResolvePath);

void BM_WalkWholeTree(benchmark::State& state) {
    Tree t;
    const auto root = state::StateCursor{t.repo, t.s, {}, 0, 0};
    size_t reported = 0;
    for (auto _ : state) {
        reported = 0;
        auto sink = state::ChangeSink::consumer([&](state::StateChange&&) -> std::expected<void, EngineError> {
            ++reported;
            return {};
        });
        benchmark::DoNotOptimize(state::State::walk_entries(
            {std::nullopt, root, root, util::RepoPath::root(), 0, state::FileAction::Add}, sink));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(reported));
}
BENCHMARK(BM_WalkWholeTree);

void BM_DiscardSubtree(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Tree t;
        state.ResumeTiming();
        benchmark::DoNotOptimize(state::State::discard_node(t.s, t.repo, {}, 1, true, true));
    }
}
BENCHMARK(BM_DiscardSubtree)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
