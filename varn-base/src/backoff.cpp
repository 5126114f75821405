#include "varn_base/backoff.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "varn_base/time.hpp"

namespace varn_base {
namespace {

uint32_t next_random() {
    thread_local std::minstd_rand engine(std::random_device{}());
    thread_local std::uniform_int_distribution<uint32_t> dist;
    return dist(engine);
}

}  // namespace

uint64_t Backoff::jitter_ms(float r) const noexcept {
    float product = r * jitter * static_cast<float>(delay_ms);
    uint64_t ms;
    if (std::isnan(product) || product <= 0.0f)
        ms = 0;
    else if (product >= 18446744073709551616.0f)
        ms = std::numeric_limits<uint64_t>::max();
    else
        ms = static_cast<uint64_t>(product);
    return ms < 100 ? ms : 100;
}

varn_base::Task<bool> Backoff::wait() {
    if (attempt >= max_attempts) co_return false;
    float r = static_cast<float>(next_random() >> 8) * (1.0f / 16777216.0f);
    uint64_t sleep_ms = delay_ms + jitter_ms(r);
    co_await varn_base::time::sleep(std::chrono::milliseconds(sleep_ms));
    uint64_t doubled = delay_ms > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                            : delay_ms * 2;
    delay_ms = doubled < max_delay_ms ? doubled : max_delay_ms;
    attempt += 1;
    co_return true;
}

}  // namespace varn_base
