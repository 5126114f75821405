#pragma once
// A fmt formatter base for types that print one text (no format specs), which
// keeps <fmt/format.h> out of widely included headers.
#include <fmt/core.h>

#include <algorithm>
#include <string_view>

namespace varn_base {

struct TextFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto write(std::string_view text, Ctx& ctx) const {
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

}  // namespace varn_base
