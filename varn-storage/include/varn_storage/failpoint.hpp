#pragma once
// Named points in the store's write path where a test harness may stop the
// process at once, to check what a crash at that instant leaves on disk.
// Nothing is installed in the product: `hit` is one relaxed load.
#include <atomic>
#include <string_view>

namespace varn_storage::failpoint {

// Called with the name of every point reached; the harness decides.
using Handler = void (*)(std::string_view point);

namespace detail {
inline std::atomic<Handler> handler{nullptr};
}

inline void install(Handler h) noexcept { detail::handler.store(h, std::memory_order_release); }

inline void hit(std::string_view point) {
    if (Handler h = detail::handler.load(std::memory_order_acquire)) h(point);
}

}  // namespace varn_storage::failpoint
