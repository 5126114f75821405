#pragma once
// Retrying a step that fails for a moment: each wait sleeps a delay that
// doubles up to a ceiling, plus a little random jitter, a limited number of
// times. Sleeps go through the runtime's clock.
#include <cstdint>

#include "varn_base/task.hpp"

namespace varn_base {

struct Backoff {
    uint64_t delay_ms = 0;
    uint64_t max_delay_ms = 0;
    uint64_t attempt = 0;
    uint64_t max_attempts = 0;
    float jitter = 0.0f;

    static Backoff make(uint64_t delay_ms, uint64_t max_delay_ms, uint64_t max_attempts, float jitter) {
        return Backoff{delay_ms, max_delay_ms, 0, max_attempts, jitter};
    }

    // True after sleeping; false at once when no wait is left. A wait that is
    // cancelled before its sleep ends leaves the state as it was.
    varn_base::Task<bool> wait();

    // The jitter in milliseconds for a random fraction r in [0, 1), capped at
    // 100 ms.
    uint64_t jitter_ms(float r) const noexcept;
};

}  // namespace varn_base
