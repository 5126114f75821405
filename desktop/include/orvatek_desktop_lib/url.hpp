#pragma once
// Building URLs from fixed templates: every value inserted into a query is
// encoded first so that it cannot change the URL's structure.
#include <string>
#include <string_view>

namespace orvatek_desktop_lib {

// Keeps ASCII letters, digits and "-", ".", "_", "~"; writes every other
// byte of the UTF-8 input as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace orvatek_desktop_lib
