#include "varn_base/allocator.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(VARN_SANITIZER_BUILD)
#include <mimalloc.h>
#endif

extern char** environ;

namespace va = varn_base::allocator;

namespace {

namespace fs = std::filesystem;

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

bool all_bytes(const void* p, std::size_t n, unsigned char v) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != v) return false;
    return true;
}

struct NamedAllocator {
    const char* name;
    va::Allocator a;
};

std::vector<NamedAllocator> allocators() {
    return {{"system", va::backend(va::BackendKind::System)},
            {"default", va::backend(va::BackendKind::Default)},
            {"engine heap", va::heap()}};
}

}  // namespace

TEST(AllocatorSelection, ValueOfTheVariableChoosesBackendAndTracking) {
    using enum va::BackendKind;
    struct Case {
        const char* value;
        va::Selection expect;
    };
    const Case cases[] = {
        {nullptr, {Default, false}},
        {"", {Default, false}},
        {"system", {System, false}},
        {"tracking", {Default, true}},
        {"system,tracking", {System, true}},
        {"trackingsystem", {System, true}},
        {"SYSTEM", {Default, false}},     // case counts
        {"Tracking", {Default, false}},   // case counts
        {"ecosystems", {System, false}},  // any substring
        {"mimalloc", {Default, false}},
        {"sys tem", {Default, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(va::selection_from(c.value), c.expect) << (c.value ? c.value : "(unset)");
    }
    EXPECT_EQ(va::backend_name(System), "system");
    EXPECT_EQ(va::backend_name(Default), "default");
}

TEST(AllocatorBackends, BlocksAreAlignedWritableZeroedAndReallocated) {
    const std::size_t sizes[] = {0, 1, 7, 24, 100, 4096, 70000};
    const std::size_t aligns[] = {1, 8, 16, 32, 64, 4096};
    for (const auto& [name, a] : allocators()) {
        for (std::size_t size : sizes) {
            for (std::size_t align : aligns) {
                SCOPED_TRACE(testing::Message() << name << " size " << size << " align " << align);
                const va::Layout layout{size, align};
                void* p = a.alloc(layout);
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(aligned(p, align));
                std::memset(p, 0xab, size);

                void* z = a.alloc_zeroed(layout);
                ASSERT_NE(z, nullptr);
                EXPECT_TRUE(aligned(z, align));
                EXPECT_TRUE(all_bytes(z, size, 0));
                a.dealloc(z, layout);

                // Grow, then shrink: the common prefix survives each move.
                const std::size_t bigger = size * 3 + 50;
                void* q = a.realloc(p, layout, bigger);
                ASSERT_NE(q, nullptr);
                EXPECT_TRUE(aligned(q, align));
                EXPECT_TRUE(all_bytes(q, size, 0xab));
                std::memset(q, 0xcd, bigger);
                const std::size_t smaller = size / 2;
                void* r = a.realloc(q, va::Layout{bigger, align}, smaller);
                ASSERT_NE(r, nullptr);
                EXPECT_TRUE(aligned(r, align));
                EXPECT_TRUE(all_bytes(r, smaller, 0xcd));
                a.dealloc(r, va::Layout{smaller, align});
            }
        }
    }
}

TEST(AllocatorBackends, HugeRequestsFailInsteadOfWrapping) {
#if defined(VARN_SANITIZER_BUILD)
    // The sanitizers stop the process on a request the heap can't serve, so
    // only requests whose size plus alignment overflows are made here: those
    // must fail before they reach the heap.
    const std::size_t huge[] = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX - 63};
    const std::size_t aligns[] = {64, 4096};
#else
    const std::size_t huge[] = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX - 63, SIZE_MAX / 2 + 1};
    const std::size_t aligns[] = {8, 64, 4096};
#endif
    for (const auto& [name, a] : allocators()) {
        for (std::size_t size : huge) {
            for (std::size_t align : aligns) {
                SCOPED_TRACE(testing::Message() << name << " size " << size << " align " << align);
                EXPECT_EQ(a.alloc(va::Layout{size, align}), nullptr);
                EXPECT_EQ(a.alloc_zeroed(va::Layout{size, align}), nullptr);
                void* p = a.alloc(va::Layout{32, align});
                ASSERT_NE(p, nullptr);
                std::memset(p, 0x5a, 32);
                EXPECT_EQ(a.realloc(p, va::Layout{32, align}, size), nullptr);
                EXPECT_TRUE(all_bytes(p, 32, 0x5a));  // the old block is untouched
                a.dealloc(p, va::Layout{32, align});
            }
        }
    }
}

TEST(AllocatorBackends, SystemBackendRefusesAlignmentsThatAreNoPowerOfTwo) {
    const va::Allocator sys = va::backend(va::BackendKind::System);
    EXPECT_EQ(sys.alloc(va::Layout{100, 48}), nullptr);
    EXPECT_EQ(sys.alloc_zeroed(va::Layout{100, 96}), nullptr);
}

TEST(AllocatorBackends, ReallocationToZeroBytesKeepsAValidBlock) {
    for (const auto& [name, a] : allocators()) {
        for (std::size_t align : {8, 64}) {
            SCOPED_TRACE(testing::Message() << name << " align " << align);
            void* p = a.alloc(va::Layout{40, align});
            ASSERT_NE(p, nullptr);
            void* q = a.realloc(p, va::Layout{40, align}, 0);
            ASSERT_NE(q, nullptr);  // null would mean "failed, old block still yours"
            a.dealloc(q, va::Layout{0, align});
        }
    }
}

TEST(AllocatorEntryPoints, NullReleaseAndNullReallocation) {
    va::dealloc(nullptr, 0, 8);
    va::dealloc(nullptr, 0, 4096);
    va::heap().dealloc(nullptr, va::Layout{16, 64});
    void* p = va::realloc(nullptr, 0, 64, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, 64));
    va::dealloc(p, 100, 64);
}

TEST(AllocatorEngineHeap, ServesEveryThread) {
    // Chunks are taken and returned on whichever thread owns the vector at the
    // time, including blocks allocated on one thread and freed on another.
    const va::Allocator heap = va::heap();
    constexpr int kThreads = 16, kRounds = 2000;
    std::vector<std::vector<void*>> handed(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::size_t size = 64 + static_cast<std::size_t>(i % 7) * 96;
                void* p = heap.alloc_zeroed(va::Layout{size, 8});
                if (p == nullptr || !all_bytes(p, size, 0)) {
                    ++failures;
                    continue;
                }
                std::memset(p, t, size);
                if (i % 2) handed[static_cast<std::size_t>(t)].push_back(p);
                else heap.dealloc(p, va::Layout{size, 8});
            }
        });
    for (auto& th : threads) th.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Free the blocks of the next thread.
            for (void* p : handed[static_cast<std::size_t>((t + 1) % kThreads)]) heap.dealloc(p, va::Layout{0, 8});
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

#if !defined(VARN_SANITIZER_BUILD)
TEST(GlobalOperatorNew, EveryFormResolvesToTheReplacementInThisProgram) {
    // Shared libraries (the C++ runtime, fmt) reach operator new through the
    // dynamic symbol table; each form must resolve to this program's own
    // definition, not the C++ runtime's nor mimalloc's.
    const char* forms[] = {
        "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_t",
        "_ZnamSt11align_val_t", "_ZnwmSt11align_val_tRKSt9nothrow_t", "_ZnamSt11align_val_tRKSt9nothrow_t",
        "_ZdlPv", "_ZdaPv", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", "_ZdlPvm", "_ZdaPvm",
        "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
        "_ZdaPvSt11align_val_tRKSt9nothrow_t", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t",
    };
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&aligned), &self), 0);
    for (const char* form : forms) {
        void* sym = dlsym(RTLD_DEFAULT, form);
        ASSERT_NE(sym, nullptr) << form;
        Dl_info info{};
        ASSERT_NE(dladdr(sym, &info), 0) << form;
        EXPECT_EQ(info.dli_fbase, self.dli_fbase) << form << " comes from " << info.dli_fname;
    }
}

TEST(GlobalOperatorNew, BlocksComeFromTheChosenBackendAndMallocStaysGlibc) {
    auto* s = new std::string(200, 'x');  // allocated inside the C++ runtime library
    const bool in_mimalloc = mi_is_in_heap_region(s->data());
    EXPECT_EQ(in_mimalloc, va::selection().backend == va::BackendKind::Default);
    delete s;

    void* m = std::malloc(64);
    EXPECT_FALSE(mi_is_in_heap_region(m)) << "C malloc must stay the C library's";
    std::free(m);
}
#endif

// ---------------------------------------------------------------------------
// The choice at first use, observed in fresh processes.

namespace {

struct ProbeRun {
    std::map<std::string, std::string> out;
    std::optional<std::vector<unsigned char>> dump;  // absent when no file was made
};

ProbeRun run_probe(const char* value, const std::string& tag) {
    const fs::path dir = fs::temp_directory_path() / ("varn_probe_" + std::to_string(::getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path out_path = dir / "out.txt";

    // The child's environment: ours without VARN_ALLOCATOR, plus the value.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VARN_ALLOCATOR=", 15) != 0) env.emplace_back(*e);
    if (value != nullptr) env.push_back(std::string("VARN_ALLOCATOR=") + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe = VARN_ALLOC_PROBE;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;

    ProbeRun run;
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) run.out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (fs::exists(dir / "allocations.dmp")) {
        std::ifstream d(dir / "allocations.dmp", std::ios::binary);
        run.dump.emplace((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
    }
    fs::remove_all(dir);
    return run;
}

struct DumpRecord {
    std::uint64_t time, address, size, frame_count, frames[8];
};

std::vector<DumpRecord> decode(const std::vector<unsigned char>& data) {
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
        return v;
    };
    std::vector<DumpRecord> out;
    for (std::size_t off = 0; off + 96 <= data.size(); off += 96) {
        DumpRecord r{u64(off), u64(off + 8), u64(off + 16), u64(off + 24), {}};
        for (std::size_t i = 0; i < 8; ++i) r.frames[i] = u64(off + 32 + 8 * i);
        out.push_back(r);
    }
    return out;
}

constexpr std::uint64_t kRelease = ~std::uint64_t{0};

std::optional<std::size_t> find(const std::vector<DumpRecord>& recs, std::uint64_t address, std::uint64_t size,
                                std::size_t from = 0) {
    for (std::size_t i = from; i < recs.size(); ++i)
        if (recs[i].address == address && recs[i].size == size) return i;
    return std::nullopt;
}

}  // namespace

TEST(AllocatorFirstUse, EnvironmentChoosesBackendTrackingAndEngineHeap) {
#if defined(VARN_SANITIZER_BUILD)
    const char* const kDefault = "system";  // sanitizer builds stay on the sanitizer's heap
#else
    const char* const kDefault = "default";
#endif
    struct Case {
        const char* value;
        const char* backend;
        bool tracking;
        const char* heap;
    };
    const Case cases[] = {
        {nullptr, kDefault, false, "engine"},
        {"", kDefault, false, "engine"},
        {"system", "system", false, "system"},
        {"tracking", kDefault, true, "engine"},
        {"tracking+system", "system", true, "system"},
        {"SYSTEM", kDefault, false, "engine"},
        {"subsystem", "system", false, "system"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ProbeRun run = run_probe(c.value, std::to_string(n++));
        EXPECT_EQ(run.out.at("backend"), c.backend);
        EXPECT_EQ(run.out.at("tracking"), c.tracking ? "1" : "0");
        EXPECT_EQ(run.out.at("heap"), c.heap);
        EXPECT_EQ(run.out.at("drained"), "1");
        EXPECT_EQ(run.dump.has_value(), c.tracking) << "allocations.dmp made only when tracking";
#if !defined(VARN_SANITIZER_BUILD)
        // The operator new of the probe reaches the chosen backend.
        EXPECT_EQ(run.out.at("new_in_mimalloc"), std::string(c.backend) == "default" ? "1" : "0");
#endif
    }
}

TEST(AllocatorFirstUse, TrackingDumpHoldsTheProbesEvents) {
    for (const char* value : {"tracking", "system tracking"}) {
        SCOPED_TRACE(value);
        const ProbeRun run = run_probe(value, "dump");
        ASSERT_TRUE(run.dump.has_value());
        ASSERT_EQ(run.dump->size() % 96, 0u);
        const auto recs = decode(*run.dump);
        for (const auto& r : recs) {
            EXPECT_EQ(r.frame_count, 8u);
            EXPECT_NE(r.frames[0], 0u);
        }
        auto num = [&](const char* key) { return std::stoull(run.out.at(key)); };

#if !defined(VARN_SANITIZER_BUILD)
        // operator new(24) and its delete went through the entry points.
        const auto n_alloc = find(recs, num("new24"), 24);
        ASSERT_TRUE(n_alloc.has_value());
        EXPECT_TRUE(find(recs, num("new24"), kRelease, *n_alloc + 1).has_value());
#endif

        // Releasing a null block between the two markers wrote nothing.
        const auto a = find(recs, num("marker_a"), 1111);
        ASSERT_TRUE(a.has_value());
        ASSERT_LT(*a + 1, recs.size());
        EXPECT_EQ(recs[*a + 1].address, num("marker_b"));
        EXPECT_EQ(recs[*a + 1].size, 2222u);

        // Reallocation from 16 to 64 bytes: a release of the old block, then
        // the new block with size 64, at one time with one call stack.
        const auto r_alloc = find(recs, num("realloc_old"), 16);
        ASSERT_TRUE(r_alloc.has_value());
        const auto r_rel = find(recs, num("realloc_old"), kRelease, *r_alloc + 1);
        ASSERT_TRUE(r_rel.has_value());
        ASSERT_LT(*r_rel + 1, recs.size());
        const DumpRecord& moved = recs[*r_rel + 1];
        EXPECT_EQ(moved.address, num("realloc_new"));
        EXPECT_EQ(moved.size, 64u);
        EXPECT_EQ(moved.time, recs[*r_rel].time);
        EXPECT_EQ(0, std::memcmp(moved.frames, recs[*r_rel].frames, sizeof moved.frames));

        // The engine heap's blocks are recorded unless it is the system heap.
        const bool heap_recorded = find(recs, num("heap_block"), 3333).has_value();
        EXPECT_EQ(heap_recorded, run.out.at("heap") == "engine");

        for (std::size_t i = 1; i < recs.size(); ++i) EXPECT_GE(recs[i].time, recs[i - 1].time);
    }
}
