// TOML reading: a generated configuration-shaped document of 64 KiB to
// 1 MiB (time should grow linearly with size), python3's tomllib.loads on
// the 1 MiB document in the same run for comparison, and a typical
// working-copy config.toml read into its record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "varn_base/toml/value.hpp"
#include "varn_revision/config/records.hpp"

namespace {

// Tables of remotes with paths, store settings, flags, arrays and comments,
// repeated until `bytes` is reached.
std::string config_shaped(size_t bytes) {
    std::string out = "# generated\nuse_shared_store_automatically = true\n\n";
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += "[default_shared_stores.\"server" + std::to_string(i % 97) + "/team/project-" + std::to_string(i) +
               "\"]\npath_to_store = 'C:\\Users\\someone\\stores\\" + std::to_string(i) + "'\n";
        out += "max_capacity = " + std::to_string(2000000 + i) + "\neviction_delay = 30\nmax_size = 0x2_8000_0000\n";
        out += "verify_write = " + std::string(i % 2 ? "true" : "false") + "\n";
        out += "tags = [\"alpha\", \"beta\", " + std::to_string(i) + "]\n";
        out += "note = \"a \\\"quoted\\\" text with \\u00e9 escapes\"  # trailing comment\n\n";
    }
    return out;
}

void BM_ParseConfigShaped(benchmark::State& state) {
    const std::string doc = config_shaped(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto parsed = varn_base::toml::parse(doc);
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseConfigShaped)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// python3's tomllib.loads on the 1 MiB document: one timed run of the
// interpreter, its per-call time reported as this benchmark's time.
void BM_PythonTomllibLoads(benchmark::State& state) {
    const std::string doc = config_shaped(1 << 20);
    const auto path = std::filesystem::temp_directory_path() / "varn_bench_toml_doc.toml";
    std::ofstream(path, std::ios::binary) << doc;
    const std::string cmd = "python3 -c \"import tomllib,timeit;s=open('" + path.string() +
                            "').read();print(min(timeit.repeat(lambda:tomllib.loads(s),number=1,repeat=3)))\" 2>/dev/null";
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = -1;
        if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
        if (p) ::pclose(p);
        if (seconds < 0) {
            state.SkipWithError("python3 with tomllib not available");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PythonTomllibLoads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_ReadTypicalRepositoryConfig(benchmark::State& state) {
    const std::string doc =
        "remote_url = \"varns://varn.example.com/team/project\"\nidentity = \"someone@example.com\"\n\n"
        "[shared_store_to_use]\nuse_shared_store = true\n\n[store]\nmax_capacity = 2000000\neviction_delay = 30\n"
        "max_size = 10737418240\ncompaction_delay = 50\n\n[file]\ndirect_write = false\n";
    for (auto _ : state) {
        auto config = varn_revision::config::RepositoryConfig::from_toml(doc);
        if (!config) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ReadTypicalRepositoryConfig);

}  // namespace

BENCHMARK_MAIN();
