#pragma once
// Full Unicode lower-casing of names for hashing and comparison: the root
// locale's mapping (final sigma included), never the process locale. ASCII
// text takes a fast path with the same output. Bytes that are not valid
// UTF-8 are copied through unchanged.
#include <string>
#include <string_view>

namespace varn_base {

// Appends the lower-case form of `text` to `out`.
void append_lower(std::string& out, std::string_view text);

inline std::string to_lower(std::string_view text) {
    std::string out;
    append_lower(out, text);
    return out;
}

}  // namespace varn_base
