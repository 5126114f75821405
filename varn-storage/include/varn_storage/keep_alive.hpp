#pragma once
// Keeping a repository's stores open between engine calls: a call made with
// the keep-alive switch hands two store handles to a task that holds them
// for a while and then lets them go, so that the next call finds the stores
// still open. Each such call starts its own task; the stores close when the
// last holder is gone.
#include <chrono>
#include <cstdint>
#include <optional>

#include "varn_base/task.hpp"
#include "varn_base/time.hpp"

namespace varn_storage {

inline constexpr std::chrono::seconds kDefaultKeepAlive{10};

// The call's keep-alive seconds; none or 0 means 10 seconds.
constexpr varn_base::time::Duration keep_alive_duration(std::optional<uint64_t> seconds) noexcept {
    if (!seconds || *seconds == 0) return kDefaultKeepAlive;
    return std::chrono::duration_cast<varn_base::time::Duration>(std::chrono::seconds(*seconds));
}

// Sleeps for `duration` on the runtime's clock, then releases both handles.
template <class First, class Second>
varn_base::Task<void> keep_stores_alive_task(varn_base::time::Duration duration, First first, Second second) {
    co_await varn_base::time::sleep(duration);
}

}  // namespace varn_storage
