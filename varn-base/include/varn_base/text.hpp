#pragma once
// Text forms of byte strings and paths for messages: any byte sequence that
// is not valid UTF-8 shows as U+FFFD.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn_base/fmt_text.hpp"

namespace varn_base {

std::string lossy_utf8(std::string_view bytes);
// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes) noexcept;

// Why bytes are not UTF-8: the length of the valid run before the first bad
// sequence, and the bad sequence's length — none when the bad sequence runs
// to the end of the bytes.
struct Utf8Error {
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete
    // utf-8 byte sequence from index {}".
    std::string to_string() const;
    std::string debug_string() const;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;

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
