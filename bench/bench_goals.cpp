// The goal table of ingest and read-back: each case of the project runs in
// a child process beside the tool users compare it with, interleaved (A B A
// B ...), and the table prints the medians, their ratio, the peak RSS of
// the project's children (getrusage of the child) and the load average, so
// that a figure taken on a busy machine says so.
//
//   bench_goals            files of 1 GiB (peak RSS also at 4 GiB), 5 runs each
//   bench_goals --quick    files of 256 MiB (peak RSS also at 1 GiB), 5 runs each
//
// Rows: ingest of mixed data into a new local store vs `zstd -T16 -6`;
// re-ingest of the same content (all deduplicated) vs the first ingest;
// ingest of zeros vs `zstd -T16 -6`; read-back into a file vs `zstd -d
// -T16` (wall and CPU); the working-file hash vs `b3sum --num-threads 1`;
// peak RSS of ingest and read-back at two sizes.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/hash_file.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/read.hpp"
#include "varn_storage/write.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace varn_storage;

namespace {

// ---------------------------------------------------------------- children

write::Store open_store(const fs::path& dir) {
    local::ImmutableStoreOptions o;
    o.root = dir;
    o.delayed_write_back = false;
    auto s = local::LocalImmutableStore::open(std::move(o));
    if (!s) std::exit(3);
    return write::Store(*s);
}

varn_base::Task<int> ingest(fs::path file, fs::path store_dir) {
    auto store = open_store(store_dir);
    auto r = co_await write::write_file({}, store, file, {}, {}, nullptr, nullptr);
    if (!r) {
        std::fprintf(stderr, "ingest: %s\n", r.error().to_string().c_str());
        co_return 1;
    }
    auto f = co_await store.flush(0);
    if (!f) co_return 1;
    std::ofstream(store_dir / "address") << r->address.to_text();
    co_return 0;
}

varn_base::Task<int> read_back(fs::path store_dir, fs::path target) {
    auto store = open_store(store_dir);
    std::string text;
    std::ifstream(store_dir / "address") >> text;
    auto address = varn_base::Address::parse(text);
    if (!address) co_return 1;
    auto r = co_await read::read_into_file({}, store, target, ".~varntemp", {}, *address, nullptr);
    if (!r) {
        std::fprintf(stderr, "read: %s\n", r.error().to_string().c_str());
        co_return 1;
    }
    co_return 0;
}

varn_base::Task<int> hash(fs::path file, fs::path store_dir) {
    auto r = co_await write::hash_file(open_store(store_dir), {}, file, std::nullopt, std::nullopt);
    co_return r ? 0 : 1;
}

int child(int argc, char** argv) {
    const std::string what = argv[2];
    if (what == "ingest" && argc == 5) return varn_base::runtime::block_on(ingest(argv[3], argv[4]));
    if (what == "read" && argc == 5) return varn_base::runtime::block_on(read_back(argv[3], argv[4]));
    if (what == "hash" && argc == 5) return varn_base::runtime::block_on(hash(argv[3], argv[4]));
    return 2;
}

// ---------------------------------------------------------------- runs

struct Run {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    double rss = 0;   // peak resident MiB
};

// Runs the program to its end; the process's own figures from wait4.
Run run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::exit(4);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[1].c_str());
        std::exit(5);
    }
    Run r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.rss = double(usage.ru_maxrss) / 1024.0;
    return r;
}

Run shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", a, b, c);
    return text;
}

struct Row {
    std::string name, goal;
    double ours = 0, peer = 0, ratio = 0, rss = 0;
    std::string note;
};

void print(const std::vector<Row>& rows) {
    std::printf("\n%-58s %10s %10s %8s %10s %9s  %s\n", "measurement", "ours s", "peer s", "ratio", "goal",
                "peak MiB", "load");
    for (const auto& r : rows)
        std::printf("%-58s %10.3f %10.3f %7.2fx %10s %9.0f  %s\n", r.name.c_str(), r.ours, r.peer, r.ratio,
                    r.goal.c_str(), r.rss, r.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return child(argc, argv);
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--quick") quick = true;
    const uint64_t size = quick ? (256ull << 20) : (1ull << 30);
    const int runs = 5;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path root = bench_files::make_root("goals");
    const fs::path mixed = bench_files::make_mixed(root, size);
    const fs::path zeros = root / "zeros.bin";
    shell("head -c " + std::to_string(size) + " /dev/zero > " + zeros.string());
    const std::string size_text = std::to_string(size >> 20) + " MiB";

    auto ingest_into = [&](const fs::path& file, const fs::path& store) {
        return run({self, "--child", "ingest", file.string(), store.string()});
    };
    auto fresh = [&](const std::string& name) {
        fs::remove_all(root / name);
        return root / name;
    };
    std::vector<Row> rows;

    // Ingest of mixed data and of zeros beside zstd; re-ingest beside ingest.
    for (const auto& [file, label] : {std::pair{mixed, std::string("mixed")}, std::pair{zeros, std::string("zeros")}}) {
        std::vector<double> ours, peer, again, rss;
        const std::string zstd = "zstd -q -f -T16 -6 " + file.string() + " -o " + (root / "out.zst").string();
        for (int i = 0; i < runs; ++i) {
            const auto store = fresh("store-" + label);
            const Run first = ingest_into(file, store);
            ours.push_back(first.wall);
            rss.push_back(first.rss);
            peer.push_back(shell(zstd).wall);
            if (label == "mixed") again.push_back(ingest_into(file, store).wall);
        }
        const std::string load = load_average();
        rows.push_back({"ingest " + size_text + " " + label + " vs zstd -T16 -6", label == "mixed" ? "<= 1.30x" : "<= 0.50x",
                        median(ours), median(peer), median(ours) / median(peer), median(rss), "load " + load});
        if (label == "mixed")
            rows.push_back({"re-ingest " + size_text + " (all dedup) vs first ingest", "<= 0.40x", median(again),
                            median(ours), median(again) / median(ours), 0, "load " + load});
    }

    // Working-file hash without a stored list beside single-threaded b3sum.
    {
        const auto store = fresh("store-hash");
        std::vector<double> ours, peer;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(run({self, "--child", "hash", mixed.string(), store.string()}).wall);
            peer.push_back(shell("b3sum --num-threads 1 " + mixed.string() + " > /dev/null").wall);
        }
        rows.push_back({"working-file hash " + size_text + ", no stored list, vs b3sum --num-threads 1", "<= 1.50x",
                        median(ours), median(peer), median(ours) / median(peer), 0, "load " + load_average()});
        fs::remove_all(store);
    }

    // Read-back into a file beside zstd -d, wall and CPU.
    {
        const auto store = fresh("store-read");
        ingest_into(mixed, store);
        shell("zstd -q -f -T16 -6 " + mixed.string() + " -o " + (root / "in.zst").string());
        std::vector<double> ours, peer, ours_cpu, peer_cpu, rss;
        for (int i = 0; i < runs; ++i) {
            const Run r = run({self, "--child", "read", store.string(), (root / "back.bin").string()});
            ours.push_back(r.wall);
            ours_cpu.push_back(r.cpu);
            rss.push_back(r.rss);
            const Run z = shell("zstd -q -f -d -T16 " + (root / "in.zst").string() + " -o " + (root / "z.bin").string());
            peer.push_back(z.wall);
            peer_cpu.push_back(z.cpu);
        }
        const std::string load = load_average();
        rows.push_back({"read-back " + size_text + " into a file vs zstd -d -T16 (wall)", "<= 0.90x", median(ours),
                        median(peer), median(ours) / median(peer), median(rss), "load " + load});
        rows.push_back({"read-back " + size_text + " into a file vs zstd -d -T16 (CPU)", "<= 1.50x", median(ours_cpu),
                        median(peer_cpu), median(ours_cpu) / median(peer_cpu), 0, "load " + load});
        fs::remove(root / "back.bin");
        fs::remove(root / "z.bin");
        fs::remove_all(store);
    }

    // Peak RSS at this size and at four times it: bounded memory is the same.
    {
        const fs::path big = root / "big.bin";
        shell("for i in 1 2 3 4; do cat " + mixed.string() + "; done > " + big.string());
        const auto store = fresh("store-big");
        const Run in = ingest_into(big, store);
        const Run out = run({self, "--child", "read", store.string(), (root / "back.bin").string()});
        const std::string big_text = std::to_string((size * 4) >> 20) + " MiB";
        rows.push_back({"peak RSS ingest " + big_text + " (MiB in ours)", "<= 512", in.wall, 0, 0, in.rss,
                        "load " + load_average()});
        rows.push_back({"peak RSS read-back " + big_text + " (MiB in ours)", "<= 512", out.wall, 0, 0, out.rss,
                        "load " + load_average()});
        fs::remove_all(store);
        fs::remove(big);
    }
    print(rows);
    std::printf("\nmedians of %d interleaved runs; figures from a machine with the load average shown\n", runs);
    fs::remove_all(root);
    return 0;
}
