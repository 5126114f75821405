#include "varn_storage/retry.hpp"

namespace varn_storage {

uint64_t retry_attempt_limit() noexcept { return 60; }

varn_base::Backoff default_backoff() noexcept { return varn_base::Backoff::make(50, 10'000, retry_attempt_limit(), 0.1f); }

varn_base::Backoff file_backoff() noexcept { return varn_base::Backoff::make(10, 10'000, 10, 0.1f); }

}  // namespace varn_storage
