#include "varn_revision/error_events.hpp"

namespace varn_revision {

namespace detail {
// Outside an engine call (a path resolved by a tool, a test) nothing has
// failed yet: the event is written.
bool call_has_failed() {
    auto ctx = runtime::try_execution_context();
    return ctx && ctx->failed.load(std::memory_order_relaxed);
}
}  // namespace detail

RealizeError log_event(RealizeError error) {
    if (!detail::call_has_failed()) varn_base::log::emit(5, kErrorEventTarget, error.to_string());
    return error;
}

}  // namespace varn_revision
