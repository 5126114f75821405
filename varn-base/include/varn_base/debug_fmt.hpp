#pragma once
// The structured debug form shared by records, error kinds and traces:
// texts are quoted with escapes, characters in single quotes.
#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varn_base {

// Appends `text` in double quotes, escaping quotes, backslashes and control
// characters; bytes that are not valid UTF-8 are written as \x{NN}.
void write_debug_str(std::string& out, std::string_view text);

// Appends a character code (a Unicode scalar value) in single quotes with the
// same escaping rules as write_debug_str.
void write_debug_char(std::string& out, char32_t c);

// Appends a byte string as b"..": printable ASCII as is, tab, line feed,
// carriage return, NUL, quote and backslash as backslash escapes, every other
// byte as \xNN (lower-case hex).
void write_debug_bytes(std::string& out, std::span<const uint8_t> bytes);

std::string debug_str(std::string_view text);
std::string debug_bytes(std::span<const uint8_t> bytes);
std::string debug_char(char32_t c);

}  // namespace varn_base
