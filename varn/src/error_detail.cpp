#include "varn/error_detail.hpp"

#include "varn_error_set/error_set.hpp"

namespace varn {

VarnErrorDetail VarnErrorDetail::from_error(const varn_error_set::ErrorValue& error) {
    VarnErrorDetail d;
    d.errorCode = error.interface_code();
    d.message = error.to_string();
    const auto& locations = error.trace().locations();
    d.traceLocations.reserve(locations.size());
    for (const auto& location : locations) {
        VarnTraceLocation out;
        out.file = std::string(location.file);
        out.line = location.line;
        out.column = location.column;
        if (location.has_context()) out.context = std::string(location.context_text());
        d.traceLocations.push_back(std::move(out));
    }
    return d;
}

std::string location_text(const VarnTraceLocation& location) {
    std::string out = location.file;
    out += ':';
    out += std::to_string(location.line);
    if (location.context.empty()) {
        out += ':';
        out += std::to_string(location.column);
    } else {
        out += " - ";
        out += location.context;
    }
    return out;
}

std::string log_text(const VarnErrorDetail& detail) {
    std::string out = detail.message;
    for (const auto& location : detail.traceLocations) {
        out += "\n  at ";
        out += location_text(location);
    }
    return out;
}

}  // namespace varn
