#include "varn/record_info.hpp"

#include <optional>

namespace varn {

std::optional<VarnEventKind> event_kind_from_tag(std::string_view tag) noexcept {
    const auto kinds = event_kinds();
    for (size_t n = 0; n < kinds.size(); ++n) {
        if (kinds[n].tag == tag) return static_cast<VarnEventKind>(n);
    }
    return std::nullopt;
}

std::optional<VarnCommandKind> command_kind_from_name(std::string_view name) noexcept {
    const auto kinds = command_kinds();
    for (size_t n = 0; n < kinds.size(); ++n) {
        if (kinds[n].name == name) return static_cast<VarnCommandKind>(n);
    }
    return std::nullopt;
}

}  // namespace varn
