#pragma once
// The host log captured while a `HostLogCapture` lives: every line at or
// above the given level, with its target.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/log.hpp"

namespace log_capture {

struct Line {
    uint32_t level;
    std::string target, message;
};

inline std::mutex mu;
inline std::vector<Line> lines;

inline void capture(uint32_t level, const char* target, size_t target_len, const char* message, size_t message_len) {
    std::lock_guard lock(mu);
    lines.push_back({level, std::string(target, target_len), std::string(message, message_len)});
}

struct HostLogCapture {
    explicit HostLogCapture(uint32_t level = 2) {
        std::lock_guard lock(mu);
        lines.clear();
        varn_base::log::install(capture, level);
    }
    ~HostLogCapture() { varn_base::log::install(nullptr, 0); }
    HostLogCapture(const HostLogCapture&) = delete;
    HostLogCapture& operator=(const HostLogCapture&) = delete;

    std::vector<Line> taken() const {
        std::lock_guard lock(mu);
        return lines;
    }
    size_t count(std::string_view message) const {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (const auto& l : lines) n += l.message == message;
        return n;
    }
};

}  // namespace log_capture
