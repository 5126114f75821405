#pragma once
// Input files of the storage benchmarks, made once per run in a folder of
// the system's temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench_files {

// A fresh folder named after the benchmark and the process.
inline std::filesystem::path make_root(const std::string& name) {
    auto d = std::filesystem::temp_directory_path() / ("varn-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

// `bytes` of mixed data: tars of /usr/share, repeated as needed, cut.
inline std::filesystem::path make_mixed(const std::filesystem::path& dir, uint64_t bytes) {
    auto f = dir / "mixed.tar";
    const std::string cmd = "for i in 1 2 3 4 5 6 7 8; do tar -cf - -C /usr share 2>/dev/null; done | head -c " +
                            std::to_string(bytes) + " > " + f.string();
    if (std::system(cmd.c_str()) != 0 || std::filesystem::file_size(f) < (64u << 20)) std::abort();
    return f;
}

}  // namespace bench_files
