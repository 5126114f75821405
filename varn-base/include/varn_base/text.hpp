#pragma once
// Text forms of byte strings and paths for messages: any byte sequence that
// is not valid UTF-8 shows as U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

#include "varn_base/fmt_text.hpp"

namespace varn_base {

std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// A path in its display form, computed only when formatted.
struct PathDisplay {
    const std::filesystem::path& path;
};
inline PathDisplay display(const std::filesystem::path& path) { return PathDisplay{path}; }

}  // namespace varn_base

template <>
struct fmt::formatter<varn_base::PathDisplay> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::PathDisplay& p, Ctx& ctx) const {
        return write(varn_base::lossy_utf8(p.path.native()), ctx);
    }
};
