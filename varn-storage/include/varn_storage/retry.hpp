#pragma once
// The storage layer's retry pacing of calls refused with SlowDown, on the
// base layer's Backoff: each retried call makes its own.
#include <cstdint>

#include "varn_base/backoff.hpp"
#include "varn_base/task.hpp"
#include "varn_error_set/error_set.hpp"
#include "varn_error_set/kinds.hpp"

namespace varn_storage {

// Waits a default backoff allows: 60, so at most 61 calls.
uint64_t retry_attempt_limit() noexcept;

// 50 ms doubling up to 10 s, 60 waits, jitter 0.1 of the delay.
varn_base::Backoff default_backoff() noexcept;
// Opening files and single-fragment file writes: 10 ms doubling up to 10 s,
// 10 waits, jitter 0.1.
varn_base::Backoff file_backoff() noexcept;

// The one SlowDown retry loop: awaits `call()` (a task of an expected whose
// error set holds SlowDown) again while it fails with SlowDown, pacing the
// calls with its own default backoff. Any other outcome is returned as it
// is; once the waits run out the result is a plain SlowDown.
template <class Call>
auto retry_slow_down(Call call) -> decltype(call()) {
    auto backoff = default_backoff();
    for (;;) {
        auto done = co_await call();
        if (done || !done.error().template is<varn_error_set::kind::SlowDown>()) co_return done;
        if (!co_await backoff.wait()) co_return varn_error_set::fail(varn_error_set::kind::SlowDown{});
    }
}

}  // namespace varn_storage
