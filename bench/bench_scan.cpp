// The working-tree scan against git and find on the same tree on disk.
//
// A tree of N files of 1-16 KiB in N/100 directories, stored as a state:
// - unchanged, file times recorded: a scan that stats every file and loads
//   one record each, against `git status --porcelain` (untracked cache on,
//   fsmonitor off) on a git copy of the same files;
// - every file touched (new times, same content): a scan that hashes every
//   file, against `find -type f -print0 | xargs -0 -P16 b3sum` when b3sum is
//   installed;
// - scan-add of the whole tree into an empty state, against
//   `find -printf '%s %T@\n'`.
// The per-file time of the unchanged scan is reported as a counter so that
// 10k and 100k can be compared for flatness.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "varn_revision/state/scan_step.hpp"
#include "varn_testing/counting_mutable_store.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_testing/stored_states.hpp"

using namespace varn_revision;
using varn_testing::StoredStates;
using varn_testing::TreeDescription;
namespace fs = std::filesystem;

namespace {

bool run_quiet(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

struct Work {
    fs::path dir;
    fs::path root;
    StoredStates stored;
    varn_testing::TestRuntime rt;
    state::RepositoryHandle repo = stored.repository();
    varn_base::Hash signature, empty;
    std::shared_ptr<varn_testing::CountingMutableStore> records =
        std::make_shared<varn_testing::CountingMutableStore>();
    std::shared_ptr<state::WorkingFileRepository> files;
    bool git = false;
    std::string git_command;

    explicit Work(size_t count) {
        char pattern[] = "/tmp/bench_scan_XXXXXX";
        dir = ::mkdtemp(pattern);
        root = dir / "work";
        TreeDescription t;
        std::mt19937 rng(11);
        for (size_t i = 0; i < count; ++i) {
            std::string content(1024 + rng() % (15 * 1024), char('a' + i % 26));
            content += std::to_string(i);
            t.files.push_back({"d" + std::to_string(i % (count / 100)) + "/f" + std::to_string(i) + ".bin",
                               std::move(content), i + 1, 0});
        }
        StoredStates::write_disk_tree(t, root);
        signature = stored.store(t);
        empty = stored.store(TreeDescription{});
        // Every file settled in the past, so times are recorded.
        for (const auto& f : t.files) {
            timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
            ::utimensat(AT_FDCWD, (root / f.path).c_str(), times, 0);
        }
        files = std::make_shared<state::WorkingFileRepository>(state::WorkingFileRepository{
            root, immutable::ContentTarget{varn_testing::memory_immutable_store(), {}, nullptr}, MutableHandle(records),
            {}, {}, true, {}});
        git_command = "git --git-dir='" + (dir / "git").string() + "' --work-tree='" + root.string() +
                      "' -c core.untrackedCache=true -c core.fsmonitor=false -c user.name=b -c user.email=b@b ";
        git = run_quiet(git_command + "init -q") && run_quiet(git_command + "config gc.auto 0") && run_quiet(git_command + "add -A") &&
              run_quiet(git_command + "commit -q -m base");
        scan(signature, 0);  // records the times
    }
    ~Work() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    bool scan(const varn_base::Hash& target_signature, uint8_t add_new) {
        auto target = stored.load(target_signature);
        auto base = stored.load(target_signature);
        auto record = state::place_scan({repo, target}, {repo, base}, std::nullopt, state::open_working_tree(files),
                                        nullptr, 0, add_new);
        if (!record || !*record) return false;
        auto r = rt.run(state::scan_path(std::move(**record)));
        return r && *r;
    }
};

Work& work(size_t count) {
    static std::map<size_t, std::unique_ptr<Work>> made;
    auto& w = made[count];
    if (!w) w = std::make_unique<Work>(count);
    return *w;
}

void BM_ScanUnchanged(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    for (auto _ : st)
        if (!w.scan(w.signature, 0)) return st.SkipWithError("scan failed");
    st.counters["s_per_file"] = benchmark::Counter(double(st.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatus(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    if (!w.git) return st.SkipWithError("git unavailable");
    for (auto _ : st) run_quiet(w.git_command + "status --porcelain");
}
BENCHMARK(BM_GitStatus)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanAllTouched(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        w.records->items.clear();  // as after a touch of every file: nothing recorded matches
        st.ResumeTiming();
        if (!w.scan(w.signature, 0)) return st.SkipWithError("scan failed");
    }
}
BENCHMARK(BM_ScanAllTouched)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_B3sumAll(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    if (!run_quiet("b3sum --version")) return st.SkipWithError("b3sum unavailable");
    for (auto _ : st) run_quiet("find '" + w.root.string() + "' -type f -print0 | xargs -0 -P16 b3sum");
}
BENCHMARK(BM_B3sumAll)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanAddNewTree(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    for (auto _ : st)
        if (!w.scan(w.empty, 1)) return st.SkipWithError("scan failed");
}
BENCHMARK(BM_ScanAddNewTree)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf(benchmark::State& st) {
    auto& w = work(size_t(st.range(0)));
    for (auto _ : st) run_quiet("find '" + w.root.string() + "' -printf '%s %T@\\n'");
}
BENCHMARK(BM_FindPrintf)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
