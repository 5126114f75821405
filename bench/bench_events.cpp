// Writing engine events as JSON: our table-driven writer against
// nlohmann::json::dump of equivalent, already built objects, on the same
// mix of typical events (status file, staged file, push progress).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "varn/events.hpp"
#include "varn/json.hpp"

namespace {

constexpr size_t kEvents = 1'000'000;

std::vector<varn::VarnEvent> typical_events() {
    varn::VarnRepositoryStatusFileEventData status;
    status.path = "Content/Maps/Level_01/Geometry/rock_cluster_03.mesh";
    status.size = 1'234'567;
    status.action = varn::VarnFileAction::Add;
    status.type = varn::VarnNodeType::File;
    status.flagStaged = 1;
    varn::VarnFileStageFileEventData staged;
    staged.path = "Content/Textures/Terrain/grass_albedo_4k.tex";
    staged.action = varn::VarnFileAction::Move;
    staged.fromPath = "Content/Textures/grass_albedo_4k.tex";
    varn::VarnBranchPushFragmentProgressEventData push{4'096, 65'536, 268'435'456, 4'294'967'296};
    return {status, staged, push};
}

nlohmann::json as_nlohmann(const varn::VarnEvent& e) {
    using nlohmann::json;
    if (auto* s = e.get_if<varn::VarnRepositoryStatusFileEventData>()) {
        return json{{"tagName", "repositoryStatusFile"},
                    {"data",
                     {{"path", s->path}, {"size", s->size}, {"action", "add"}, {"type", "file"},
                      {"flagStaged", true}, {"flagMerged", false}, {"flagConflict", false},
                      {"flagConflictUnresolved", false}, {"flagConflictAutomerged", false},
                      {"flagConflictMine", false}, {"flagConflictTheirs", false}, {"flagDirty", false},
                      {"fromPath", s->fromPath}}}};
    }
    if (auto* f = e.get_if<varn::VarnFileStageFileEventData>()) {
        return json{{"tagName", "fileStageFile"},
                    {"data", {{"fromPath", f->fromPath}, {"path", f->path}, {"action", "move"}}}};
    }
    auto* p = e.get_if<varn::VarnBranchPushFragmentProgressEventData>();
    return json{{"tagName", "branchPushFragmentProgress"},
                {"data",
                 {{"complete", p->complete}, {"count", p->count}, {"bytesTransferred", p->bytesTransferred},
                  {"bytesTotal", p->bytesTotal}}}};
}

void BM_VarnWriter(benchmark::State& state) {
    const auto events = typical_events();
    std::string out;
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kEvents; ++i) {
            out.clear();
            (void)varn::append_json(out, events[i % events.size()]);
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_VarnWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
    const auto events = typical_events();
    std::vector<nlohmann::json> objects;
    for (const auto& e : events) objects.push_back(as_nlohmann(e));
    // The same bytes, or the comparison means nothing.
    for (size_t i = 0; i < events.size(); ++i) {
        if (objects[i].dump() != varn::to_json(events[i]).value()) state.SkipWithError("texts differ");
    }
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kEvents; ++i) {
            std::string out = objects[i % objects.size()].dump();
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// A fresh string per event, as a caller that keeps each text would have it.
void BM_VarnToJson(benchmark::State& state) {
    const auto events = typical_events();
    for (auto _ : state) {
        for (size_t i = 0; i < kEvents; ++i) benchmark::DoNotOptimize(varn::to_json(events[i % events.size()]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_VarnToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
