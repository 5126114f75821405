// The state diff against git on the same trees.
//
// Collect mode: 200,000 files in 10,000 directories, the new tree with 2,000
// files changed, 500 added and 500 deleted; warm (the states' blocks in
// memory) and cold (both states read again each time) against
// `git diff-tree -r --name-status` of two commits holding the same trees.
// The "reads" counter is the store reads of one cold diff, to compare with
// the blocks of the changed nodes and their ancestors.
//
// Channel mode: an added subtree of N files streamed through the 256-entry
// channel to a consumer task, against `git ls-tree -r --name-only | wc -l`.
//
// The git repositories are built once per size with `git fast-import` in a
// temporary folder (git must be installed; without it the git cases skip).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/diff/diff.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_testing/stored_states.hpp"

using namespace varn_revision;
using varn_testing::StoredStates;
using varn_testing::TreeDescription;

namespace {

struct Trees {
    TreeDescription before, after;
};

Trees changed_trees() {
    Trees t;
    uint64_t id = 1;
    for (int d = 0; d < 10000; ++d)
        for (int f = 0; f < 20; ++f)
            t.before.files.push_back({"g" + std::to_string(d % 100) + "/d" + std::to_string(d) + "/f" +
                                          std::to_string(f) + ".bin",
                                      "content " + std::to_string(id), id, 0});
    std::mt19937 rng(7);
    t.after = t.before;
    std::shuffle(t.after.files.begin(), t.after.files.end(), rng);
    for (int i = 0; i < 2000; ++i) t.after.files[i].content += " changed";
    t.after.files.erase(t.after.files.begin() + 2000, t.after.files.begin() + 2500);
    for (int i = 0; i < 500; ++i)
        t.after.files.push_back({"g" + std::to_string(i % 100) + "/new" + std::to_string(i) + ".bin",
                                 "new " + std::to_string(i), id++ + 1000000, 0});
    return t;
}

Trees added_subtree(size_t files) {
    Trees t;
    t.before.files.push_back({"keep.txt", "keep", 1, 0});
    t.after = t.before;
    for (size_t i = 0; i < files; ++i)
        t.after.files.push_back({"added/d" + std::to_string(i / 500) + "/f" + std::to_string(i % 500),
                                 "x" + std::to_string(i), i + 2, 0});
    return t;
}

// Two commits of the same trees in a bare git repository.
struct GitRepo {
    std::filesystem::path dir;
    bool ok = false;
    explicit GitRepo(const Trees& t, const std::string& name) {
        dir = std::filesystem::temp_directory_path() / ("varn-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        if (std::system(("git init -q --bare '" + dir.string() + "' 2>/dev/null").c_str()) != 0) return;
        FILE* p = popen(("git -C '" + dir.string() + "' fast-import --quiet").c_str(), "w");
        if (!p) return;
        auto commit = [&](const TreeDescription& tree, int n) {
            fprintf(p, "commit refs/heads/c%d\ncommitter b <b@b> 0 +0000\ndata 0\n", n);
            if (n == 2) fprintf(p, "from refs/heads/c1\ndeleteall\n");
            for (const auto& f : tree.files)
                fprintf(p, "M 100644 inline %s\ndata %zu\n%s\n", f.path.c_str(), f.content.size(), f.content.c_str());
            fprintf(p, "\n");
        };
        commit(t.before, 1);
        commit(t.after, 2);
        ok = pclose(p) == 0;
    }
    ~GitRepo() { std::filesystem::remove_all(dir); }
    void run(const std::string& args) const {
        const std::string cmd = "git -C '" + dir.string() + "' " + args + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
};

struct Stored {
    StoredStates states;
    varn_base::Hash old_sig, new_sig;
    state::RepositoryHandle repo;
    explicit Stored(const Trees& t) {
        old_sig = states.store(t.before);
        new_sig = states.store(t.after);
        repo = states.repository();
    }
};

template <class T>
T& once(const std::string& key, std::function<std::unique_ptr<T>()> make) {
    static std::map<std::string, std::shared_ptr<void>> made;
    auto& slot = made[key];
    if (!slot) slot = std::shared_ptr<T>(make().release());
    return *static_cast<T*>(slot.get());
}

const Trees& changed() {
    return once<Trees>("changed", [] { return std::make_unique<Trees>(changed_trees()); });
}

varn_testing::TestRuntime& runtime() {
    static auto* rt = new varn_testing::TestRuntime(8, 16);
    return *rt;
}

size_t compare(Stored& s, const state::StateHandle& o, const state::StateHandle& n) {
    state::StateSide l{s.repo, o}, r{s.repo, n};
    auto joined = runtime().run(state::State::compare_states(l, r, std::nullopt, 0));
    if (!joined || !joined->has_value()) std::abort();
    return (*joined)->size();
}

void BM_DiffCollectWarm(benchmark::State& st) {
    auto& s = once<Stored>("changed", [] { return std::make_unique<Stored>(changed()); });
    auto o = s.states.load(s.old_sig), n = s.states.load(s.new_sig);
    size_t entries = compare(s, o, n);
    for (auto _ : st) benchmark::DoNotOptimize(entries = compare(s, o, n));
    st.counters["entries"] = double(entries);
}
BENCHMARK(BM_DiffCollectWarm)->Unit(benchmark::kMillisecond);

void BM_DiffCollectCold(benchmark::State& st) {
    auto& s = once<Stored>("changed", [] { return std::make_unique<Stored>(changed()); });
    uint64_t reads = 0;
    for (auto _ : st) {
        const uint64_t before = s.states.reads();
        auto o = s.states.load(s.old_sig), n = s.states.load(s.new_sig);
        compare(s, o, n);
        reads = s.states.reads() - before;
    }
    st.counters["reads"] = double(reads);
}
BENCHMARK(BM_DiffCollectCold)->Unit(benchmark::kMillisecond);

void BM_GitDiffTree(benchmark::State& st) {
    auto& g = once<GitRepo>("git-changed", [] { return std::make_unique<GitRepo>(changed(), "changed"); });
    if (!g.ok) return st.SkipWithError("git unavailable");
    for (auto _ : st) g.run("diff-tree -r --name-status c1 c2");
}
BENCHMARK(BM_GitDiffTree)->Unit(benchmark::kMillisecond);

varn_base::Task<size_t> count_entries(state::ChangeReceiver rx) {
    size_t n = 0;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) break;
        ++n;
    }
    co_return n;
}

void BM_DiffChannelAddedSubtree(benchmark::State& st) {
    const size_t files = size_t(st.range(0));
    auto& s = once<Stored>("added" + std::to_string(files),
                           [files] { return std::make_unique<Stored>(added_subtree(files)); });
    auto o = s.states.load(s.old_sig), n = s.states.load(s.new_sig);
    size_t seen = 0;
    for (auto _ : st) {
        auto [tx, rx] = state::diff::entry_channel();
        state::StateSide l{s.repo, o}, r{s.repo, n};
        auto producer = runtime().spawn(state::walk_state_diff(l, r, std::nullopt, std::move(tx)));
        seen = *runtime().run(count_entries(std::move(rx)));
        auto done = std::move(producer).wait();
        if (!done || !done->has_value()) std::abort();
    }
    st.counters["entries"] = double(seen);
}
BENCHMARK(BM_DiffChannelAddedSubtree)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_GitLsTree(benchmark::State& st) {
    const size_t files = size_t(st.range(0));
    auto& g = once<GitRepo>("git-added" + std::to_string(files), [files] {
        return std::make_unique<GitRepo>(added_subtree(files), "added" + std::to_string(files));
    });
    if (!g.ok) return st.SkipWithError("git unavailable");
    for (auto _ : st) g.run("ls-tree -r --name-only c2 | wc -l");
}
BENCHMARK(BM_GitLsTree)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
