#include "varn_revision/error_events.hpp"

namespace varn_revision {

namespace detail {
bool call_has_failed() { return runtime::execution_context()->failed.load(std::memory_order_relaxed); }
}  // namespace detail

RealizeError log_event(RealizeError error) {
    if (!detail::call_has_failed()) varn_base::log::emit(5, kErrorEventTarget, error.to_string());
    return error;
}

}  // namespace varn_revision
