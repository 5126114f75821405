#pragma once
// The storage layer's retry pacing of calls refused with SlowDown, on the
// base layer's Backoff: each retried call makes its own.
#include <cstdint>

#include "varn_base/backoff.hpp"

namespace varn_storage {

// Waits a default backoff allows: 60, so at most 61 calls.
uint64_t retry_attempt_limit() noexcept;

// 50 ms doubling up to 10 s, 60 waits, jitter 0.1 of the delay.
varn_base::Backoff default_backoff() noexcept;
// Opening files and single-fragment file writes: 10 ms doubling up to 10 s,
// 10 waits, jitter 0.1.
varn_base::Backoff file_backoff() noexcept;

}  // namespace varn_storage
