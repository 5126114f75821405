#pragma once
// The seam through which engine utilities log until the host log hook of the
// runtime exists: a level threshold and a sink. Lines are formatted only when
// their level passes the threshold.
#include <functional>
#include <string_view>

namespace varn_revision::util {

enum class LogLevel : int { Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct LogHook {
    // Lines below this level are dropped before they are formatted.
    LogLevel threshold = LogLevel::Info;
    std::function<void(LogLevel, std::string_view target, std::string_view message)> sink;

    bool enabled(LogLevel level) const { return sink && static_cast<int>(level) >= static_cast<int>(threshold); }
    // `make` builds the message; it runs only when the line passes.
    template <class F>
    void log(LogLevel level, std::string_view target, F&& make) const {
        if (enabled(level)) sink(level, target, make());
    }
};

}  // namespace varn_revision::util
