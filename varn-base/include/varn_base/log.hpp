#pragma once
// The host log hook: engine code writes every log message through `emit`.
// An embedding host may install a callback and the lowest level it wants;
// without one, messages are dropped. Call sites below level 5 ask
// `max_level()` first so that unwanted messages are never built.
#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varn_base::log {

inline constexpr uint32_t kDebug = 2;
inline constexpr uint32_t kInfo = 3;
inline constexpr uint32_t kWarn = 4;
inline constexpr uint32_t kError = 5;

// level, target (UTF-8, not terminated), message (UTF-8, not terminated).
using Callback = void (*)(uint32_t level, const char* target, size_t target_len, const char* message,
                          size_t message_len);

// The lowest level the host wants (0 when nothing was installed).
uint32_t max_level() noexcept;

// Hands one message to the installed callback, if any. The hook's lock is
// released before the callback runs, so a callback may itself log.
void emit(uint32_t level, std::string_view target, std::string_view message);

// Installs (or, with nullptr, removes) the host callback and its level.
void install(Callback callback, uint32_t level) noexcept;

// The call-site convention: below level 5 the message is only formatted when
// the hook's level admits it.
template <class... Args>
void write(uint32_t level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (level < kError && max_level() > level) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varn_base::log
