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

}  // namespace varn
