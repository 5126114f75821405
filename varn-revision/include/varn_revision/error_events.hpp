#pragma once
// Failures written to the host's log where they arise, under the target
// "varn_revision::error", before they travel on as error values. Once a call
// has marked itself failed (its first failing clone or realization step), it
// writes no more such events: the follow-on failures of its other tasks would
// only repeat the first.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "varn_base/io_error.hpp"
#include "varn_base/log.hpp"
#include "varn_error_set/error_set.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/runtime.hpp"

namespace varn_revision {

inline constexpr std::string_view kErrorEventTarget = "varn_revision::error";

namespace detail {

bool call_has_failed();

template <class E>
std::string display_text_of(const E& e) {
    if constexpr (requires { varn_error_set::display_of(e); })
        return varn_error_set::display_of(e);
    else
        return e.to_string();
}

template <class E>
std::string debug_text_of(const E& e) {
    return e.debug_string();
}

}  // namespace detail

// Logs a realization failure (its Display text) and returns it unchanged.
RealizeError log_event(RealizeError error);

// Replaces a failure by the caller's own error, logging the replaced cause
// first ("<replacement>: <cause> | <cause debug form>") at `Level` (5 error,
// 2 debug). A success passes through; the replacement is dropped.
template <uint32_t Level, class T, class C, class R>
std::expected<T, R> replace_logged(std::expected<T, C>&& result, R replacement) {
    if (result.has_value()) [[likely]]
        return varn_error_set::detail::pass_success<R>(result);
    bool wanted = !detail::call_has_failed() && (Level >= 5 || varn_base::log::max_level() <= Level);
    if (wanted) {
        std::string message = detail::display_text_of(replacement);
        message += ": ";
        message += detail::display_text_of(result.error());
        message += " | ";
        message += detail::debug_text_of(result.error());
        varn_base::log::emit(Level, kErrorEventTarget, message);
    }
    return std::unexpected(std::move(replacement));
}

// A failed I/O call becomes the caller's prepared error, after an error event
// about the I/O failure.
template <class T, class R>
std::expected<T, R> log_io_failure(std::expected<T, varn_base::IoError>&& result, R prepared) {
    return replace_logged<5>(std::move(result), std::move(prepared));
}

}  // namespace varn_revision
