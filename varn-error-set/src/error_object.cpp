#include "varn_error_set/error_object.hpp"

#include <fmt/format.h>

#include "varn_base/debug_fmt.hpp"

namespace varn_error_set {

namespace detail {
void append_text(std::string& out, std::string_view text) { out.append(text); }
}  // namespace detail

std::string ErrorObject::display() const {
    std::string b;
    write_display(b);
    return b;
}

std::string ErrorObject::debug() const {
    std::string b;
    write_debug(b);
    return b;
}

void StringError::write_display(std::string& out) const { out.append(text_); }

void StringError::write_debug(std::string& out) const {
    out.append(std::string_view("StringError("));
    varn_base::write_debug_str(out, text_);
    out.push_back(')');
}

}  // namespace varn_error_set
