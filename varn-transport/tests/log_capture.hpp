#pragma once
// Captures what the engine logs while a test runs: one "level target
// message" line per entry.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/log.hpp"

namespace varn_transport_test {

class LogCapture {
public:
    explicit LogCapture(uint32_t level = varn_base::log::kDebug) {
        std::lock_guard l(mu());
        lines().clear();
        varn_base::log::install(&capture, level);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines that contain `needle`.
    size_t count(std::string_view needle) const {
        std::lock_guard l(mu());
        size_t n = 0;
        for (const auto& s : lines()) n += s.find(needle) != std::string::npos;
        return n;
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void capture(uint32_t level, const char* target, size_t tl, const char* m, size_t ml) {
        std::lock_guard l(mu());
        lines().push_back(std::to_string(level) + " " + std::string(target, tl) + " " + std::string(m, ml));
    }
};

}  // namespace varn_transport_test
