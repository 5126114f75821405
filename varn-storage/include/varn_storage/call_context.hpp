#pragma once
// What every engine call does before its operation runs, as far as it
// needs nothing of the call layer: apply the call's storage limits, give the
// call a correlation id, and the guarded text slot of the call's context;
// plus the NUL-terminated copies in which texts cross the call interface.
//
// The engine call's ExecutionContext (event record, options, text slot,
// flag) is assembled by the call layer from a CallPrelude and a TextSlot; the
// TLS provider installation joins when the TLS stack does.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "varn/values.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/permits.hpp"

namespace varn_storage::call {

// A version 4 UUID from the operating system's random source, hyphenated,
// 36 lower-case hex characters. A failing random source is fatal.
std::string new_correlation_id();

struct CallPrelude {
    varn::VarnGlobals globals;          // with a correlation id, generated when none was given
    std::string event_correlation_id;   // the id as UTF-8 text (invalid sequences replaced)
};

// Sets the file count and compression task limits from the options (they
// take effect where the pools are not made yet) and fills in the correlation
// id.
CallPrelude prepare_call(varn::VarnGlobals globals,
                         concurrency::PermitPools& pools = concurrency::PermitPools::global());

// The context's text, guarded by an async mutex.
class TextSlot {
public:
    explicit TextSlot(std::string initial = {}) : text_(std::move(initial)) {}
    varn_base::sync::Mutex<std::string>& mutex() noexcept { return text_; }

private:
    varn_base::sync::Mutex<std::string> text_;
};
// A copy of the slot's text, made under its lock.
varn_base::Task<std::string> text_slot(std::shared_ptr<TextSlot> slot);

// A NUL-terminated copy: length + 1 bytes, the last one 0; length() leaves
// the NUL out.
class CString {
public:
    CString() = default;
    explicit CString(std::string_view text);
    const char* data() const noexcept { return buffer_.get(); }
    size_t length() const noexcept { return length_; }
    // Hands the buffer over (the receiver frees length + 1 bytes).
    char* release() noexcept { return buffer_.release(); }

private:
    std::unique_ptr<char[]> buffer_;
    size_t length_ = 0;
};

inline CString to_c_string(std::string_view text) { return CString(text); }
template <class T>
CString display_to_c_string(const T& value) {
    return CString(fmt::format("{}", value));
}

}  // namespace varn_storage::call

namespace varn_storage {

// The limiter of a reset operation's work: 100 permits behind a shared
// handle and six counters that start at zero.
struct WorkLimiter {
    std::shared_ptr<varn_base::sync::Semaphore> permits = std::make_shared<varn_base::sync::Semaphore>(100);
    std::array<std::atomic<uint64_t>, 6> counters{};
};

}  // namespace varn_storage
