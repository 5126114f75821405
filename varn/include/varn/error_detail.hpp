#pragma once
// The error of a failed engine call as the call interface reports it: the
// kind's interface code, the error's text and its trace, oldest first. A
// successful call reports code 0, an empty message and no locations.
#include <cstdint>
#include <string>
#include <vector>

namespace varn_error_set {
class ErrorValue;
}

namespace varn {

struct RecordInfo;

struct VarnTraceLocation {
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;
    std::string context;  // empty when the location has no message
    friend bool operator==(const VarnTraceLocation&, const VarnTraceLocation&) = default;
};

struct VarnErrorDetail {
    int32_t errorCode = 0;
    std::string message;
    std::vector<VarnTraceLocation> traceLocations;

    static VarnErrorDetail success() { return {}; }
    static VarnErrorDetail from_error(const varn_error_set::ErrorValue& error);

    // Gives back the text and the trace now; releasing twice is harmless.
    void release() noexcept {
        std::string().swap(message);
        std::vector<VarnTraceLocation>().swap(traceLocations);
    }
    friend bool operator==(const VarnErrorDetail&, const VarnErrorDetail&) = default;
};

// A location as a log line shows it: "file:line:column", or "file:line -
// message" when it carries a message (the column left out).
std::string location_text(const VarnTraceLocation& location);
// A failure as it is logged: the message, then "\n  at " and each location,
// oldest first.
std::string log_text(const VarnErrorDetail& detail);

const RecordInfo& describe(const VarnTraceLocation&) noexcept;
const RecordInfo& describe(const VarnErrorDetail&) noexcept;

}  // namespace varn
