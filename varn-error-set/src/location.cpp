#include "varn_error_set/location.hpp"

#include <fmt/format.h>

#include <iterator>

#include "varn_base/debug_fmt.hpp"

namespace varn_error_set {

void Location::write_debug(std::string& out) const {
    out.append(std::string_view("Location { file: "));
    varn_base::write_debug_str(out, file);
    fmt::format_to(std::back_inserter(out), ", line: {}, column: {}, context: ", line, column);
    if (context) {
        out.append(std::string_view("Some("));
        varn_base::write_debug_str(out, *context);
        out.push_back(')');
    } else {
        out.append(std::string_view("None"));
    }
    out.append(std::string_view(" }"));
}

std::string Location::debug_string() const {
    std::string b;
    write_debug(b);
    return b;
}

void Trace::push(Location location) {
    if (locations_.size() >= kMaxLocations) {
        locations_.erase(locations_.begin());
        overflow_ = true;
    }
    locations_.push_back(std::move(location));
}

const std::string* Trace::newest_context() const noexcept {
    for (auto it = locations_.rbegin(); it != locations_.rend(); ++it)
        if (it->context) return it->context.get();
    return nullptr;
}

void Trace::write_debug(std::string& out) const {
    out.append(std::string_view("Trace { locations: ["));
    for (size_t i = 0; i < locations_.size(); ++i) {
        if (i) out.append(std::string_view(", "));
        locations_[i].write_debug(out);
    }
    out.append(std::string_view(overflow_ ? "], overflow: true }" : "], overflow: false }"));
}

std::string Trace::debug_string() const {
    std::string b;
    write_debug(b);
    return b;
}

}  // namespace varn_error_set
