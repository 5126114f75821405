#pragma once
// Where engine utilities log: the host's log hook by default, or a sink of
// the caller's own (tests, tools). Lines are formatted only when their level
// passes.
#include <functional>
#include <string>
#include <string_view>

#include "varn_base/log.hpp"

namespace varn_revision::util {

enum class LogLevel : int { Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct LogHook {
    // With a sink: lines below this level are dropped before they are built.
    LogLevel threshold = LogLevel::Info;
    // Empty: the host's log hook, with the host's own level.
    std::function<void(LogLevel, std::string_view target, std::string_view message)> sink;

    bool enabled(LogLevel level) const {
        if (!sink) return static_cast<uint32_t>(level) >= varn_base::log::max_level();
        return static_cast<int>(level) >= static_cast<int>(threshold);
    }
    // `make` builds the message; it runs only when the line passes.
    template <class F>
    void log(LogLevel level, std::string_view target, F&& make) const {
        if (!enabled(level)) return;
        if (sink) {
            sink(level, target, make());
        } else {
            std::string message = make();
            varn_base::log::emit(static_cast<uint32_t>(level), target, message);
        }
    }
};

}  // namespace varn_revision::util
