#include "varn_testing/store_harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "varn_storage/failpoint.hpp"

namespace varn_testing {

namespace {
std::string g_point;
uint64_t g_target = 1;
std::atomic<uint64_t> g_hits{0};

void on_point(std::string_view point) {
    if (g_point != "any" && point != g_point) return;
    if (g_hits.fetch_add(1) + 1 == g_target) ::kill(::getpid(), SIGKILL);
}

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

uint64_t crash_seed(const varn_base::EnvLookup& env) {
    uint64_t seed = 0;
    bool given = false;
    if (auto v = env("VARN_CRASH_SEED"); v && !v->empty()) {
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seed);
        given = ec == std::errc() && p == v->data() + v->size();
    }
    if (!given) {
        std::random_device rd;
        seed = (uint64_t{rd()} << 32) ^ rd();
    }
    std::fprintf(stderr, "crash test seed %llu (VARN_CRASH_SEED=%llu repeats this run)\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    return seed;
}

namespace {
std::mutex g_step_lock;
std::string g_step;
std::atomic<uint64_t> g_step_left{0};
std::atomic<bool> g_step_always{false};
std::atomic<uint64_t> g_step_failures{0};

bool on_step(std::string_view step) {
    {
        std::lock_guard l(g_step_lock);
        if (step != g_step) return false;
    }
    if (!g_step_always.load()) {
        uint64_t left = g_step_left.load();
        do {
            if (left == 0) return false;
        } while (!g_step_left.compare_exchange_weak(left, left - 1));
    }
    g_step_failures.fetch_add(1);
    return true;
}
}  // namespace

FailingStep::FailingStep(std::string step, uint64_t times) {
    {
        std::lock_guard l(g_step_lock);
        g_step = std::move(step);
    }
    g_step_left.store(times);
    g_step_always.store(times == 0);
    g_step_failures.store(0);
    varn_storage::failpoint::install_faults(&on_step);
}
FailingStep::~FailingStep() { varn_storage::failpoint::install_faults(nullptr); }
uint64_t FailingStep::failures() const { return g_step_failures.load(); }

void install_failpoint_from(const varn_base::EnvLookup& env) {
    auto v = env("VARN_STORE_FAILPOINT");
    if (!v || v->empty()) return;
    std::string spec = *v;
    auto colon = spec.find(':');
    g_point = spec.substr(0, colon);
    if (colon != std::string::npos) {
        uint64_t k = 1;
        std::from_chars(spec.data() + colon + 1, spec.data() + spec.size(), k);
        g_target = k ? k : 1;
    }
    varn_storage::failpoint::install(&on_point);
}

ToolFragment tool_fragment(uint64_t seed, uint64_t i, bool one_group) {
    ToolFragment f;
    std::string name = "fragment-" + std::to_string(seed) + "-" + std::to_string(i);
    f.address.hash = varn_base::Hash::of(std::string_view(name));
    if (one_group) f.address.hash.bytes[0] = 0;
    f.address.context.bytes[0] = static_cast<uint8_t>(i % 3);
    f.partition[0] = static_cast<uint8_t>(1 + i % 2);
    uint64_t x = seed * 1000003 + i;
    const size_t len = 64 + splitmix(x) % 4096;
    f.payload.resize(len);
    for (size_t k = 0; k < len; k += 8) {
        uint64_t r = splitmix(x);
        std::memcpy(f.payload.data() + k, &r, std::min<size_t>(8, len - k));
    }
    return f;
}

std::array<uint8_t, 32> tool_mutable_key(uint64_t i) {
    std::string name = "mutable-key-" + std::to_string(i);
    auto h = varn_base::Hash::of(std::string_view(name));
    std::array<uint8_t, 32> k = h.bytes;
    k[0] = 0;
    return k;
}

std::array<uint8_t, 32> tool_mutable_value(uint64_t round, uint64_t i) {
    std::array<uint8_t, 32> v{};
    std::memcpy(v.data(), &round, 8);
    std::memcpy(v.data() + 8, &i, 8);
    v[31] = 0xA5;
    return v;
}

uint64_t read_ack(const std::filesystem::path& ack_file) {
    std::ifstream in(ack_file);
    uint64_t last = 0, v = 0;
    std::string line;
    while (std::getline(in, line)) {
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        // A line cut by a kill has no newline; only whole lines count.
        if (ec == std::errc() && !in.eof()) last = v;
    }
    return last;
}

}  // namespace varn_testing
