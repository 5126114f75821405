// Repository paths at working-copy scale: building and sorting a million
// paths, and testing a million paths against a typical ignore filter.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn_revision/filter/filter.hpp"
#include "varn_revision/util/path.hpp"

using varn_revision::filter::Filter;
using varn_revision::util::RepoPath;

namespace {

constexpr size_t kPaths = 1'000'000;

// Paths shaped like a game project: a few levels of folders, mixed case,
// some non-ASCII names, a spread of extensions.
std::vector<std::string> make_texts(size_t n) {
    static const char* kExt[] = {"uasset", "png", "cpp", "h", "log", "tmp", "fbx", "wav"};
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(fmt::format("Content/Level{}/Sub{}/{}Asset_{}.{}", i % 97, (i / 97) % 31,
                                  (i % 11 == 0) ? "\xC3\x84" : "", i, kExt[i % 8]));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = make_texts(kPaths);
    return t;
}

void BM_RepoPathBuild(benchmark::State& state) {
    const auto& t = texts();
    for (auto _ : state) {
        std::vector<RepoPath> paths;
        paths.reserve(t.size());
        for (const auto& s : t) paths.push_back(RepoPath::from_str(s));
        benchmark::DoNotOptimize(paths.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RepoPathBuild)->Unit(benchmark::kMillisecond);

void BM_RepoPathSort(benchmark::State& state) {
    std::vector<RepoPath> base;
    for (const auto& s : texts()) base.push_back(RepoPath::from_str(s));
    for (auto _ : state) {
        state.PauseTiming();
        auto paths = base;
        state.ResumeTiming();
        std::stable_sort(paths.begin(), paths.end());
        benchmark::DoNotOptimize(paths.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * base.size()));
}
BENCHMARK(BM_RepoPathSort)->Unit(benchmark::kMillisecond);

void BM_FilterMatch(benchmark::State& state) {
    std::vector<RepoPath> paths;
    for (const auto& s : texts()) paths.push_back(RepoPath::from_str(s));
    std::vector<varn_revision::filter::FilterRules::Problem> problems;
    Filter f;
    f.ignore = varn_revision::filter::FilterRules::parse(
        "# build "
        "output\nBinaries/\nIntermediate/\n*.log\n*.tmp\n!keep.log\nContent/Level1*/Sub3/\n**/Cache/**\n*.{obj,pdb}\n",
        "ignore", problems);
    Filter::add_builtin_exclusions(f.ignore);
    for (auto _ : state) {
        size_t hits = 0;
        for (const auto& p : paths) hits += f.matches(p, false, Filter::kIgnore | Filter::kView);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_FilterMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
