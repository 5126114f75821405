#pragma once
// The revision engine retries with the base layer's backoff.
#include "varn_base/backoff.hpp"

namespace varn_revision::util::time {
using varn_base::Backoff;
}  // namespace varn_revision::util::time
