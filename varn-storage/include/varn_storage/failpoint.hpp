#pragma once
// Named points in the store's write path where a test harness may stop the
// process at once, to check what a crash at that instant leaves on disk, and
// named steps that a harness may make fail (a disk that reports an error).
// Nothing is installed in the product: `hit` and `fails` are one load each.
#include <atomic>
#include <string_view>

namespace varn_storage::failpoint {

// Called with the name of every point reached; the harness decides.
using Handler = void (*)(std::string_view point);

// Says whether the named step fails this time.
using FaultHandler = bool (*)(std::string_view step);

namespace detail {
inline std::atomic<Handler> handler{nullptr};
inline std::atomic<FaultHandler> fault_handler{nullptr};
}  // namespace detail

inline void install(Handler h) noexcept { detail::handler.store(h, std::memory_order_release); }
inline void install_faults(FaultHandler h) noexcept { detail::fault_handler.store(h, std::memory_order_release); }

inline void hit(std::string_view point) {
    if (Handler h = detail::handler.load(std::memory_order_acquire)) h(point);
}

// True when the harness makes `step` fail; the caller then takes the path
// of a failed system call.
inline bool fails(std::string_view step) {
    if (FaultHandler h = detail::fault_handler.load(std::memory_order_acquire)) return h(step);
    return false;
}

}  // namespace varn_storage::failpoint
