#include "varn_base/debug_fmt.hpp"

#include <iterator>

#include "varn_base/text.hpp"

namespace varn_base {
namespace {

// Characters written with a backslash escape of their own; everything else
// printable is written as is.
bool is_non_printable(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || c == 0xfeff;
}


void write_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\0': out.append(std::string_view("\\0")); return;
        case U'\t': out.append(std::string_view("\\t")); return;
        case U'\r': out.append(std::string_view("\\r")); return;
        case U'\n': out.append(std::string_view("\\n")); return;
        case U'\\': out.append(std::string_view("\\\\")); return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return;
    }
    if (is_non_printable(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
        return;
    }
    append_utf8(out, c);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80) { out = c0; return 1; }
    size_t len;
    char32_t cp;
    if (c0 >= 0xc2 && c0 <= 0xdf) { len = 2; cp = c0 & 0x1f; }
    else if (c0 >= 0xe0 && c0 <= 0xef) { len = 3; cp = c0 & 0x0f; }
    else if (c0 >= 0xf0 && c0 <= 0xf4) { len = 4; cp = c0 & 0x07; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char ck = b(i + k);
        if ((ck & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (ck & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    out = cp;
    return len;
}

}  // namespace

void write_debug_str(std::string& out, std::string_view text) {
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n = decode_utf8(text, i, c);
        if (n == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        write_escaped(out, c, '"');
        i += n;
    }
    out.push_back('"');
}

void write_debug_char(std::string& out, char32_t c) {
    out.push_back('\'');
    write_escaped(out, c, '\'');
    out.push_back('\'');
}

void write_debug_bytes(std::string& out, std::span<const uint8_t> bytes) {
    out.append("b\"");
    for (uint8_t b : bytes) {
        switch (b) {
            case '\t': out.append("\\t"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\0': out.append("\\0"); continue;
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            default: break;
        }
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out.append("\\x");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        }
    }
    out.push_back('"');
}

std::string debug_bytes(std::span<const uint8_t> bytes) {
    std::string b;
    write_debug_bytes(b, bytes);
    return b;
}

std::string debug_str(std::string_view text) {
    std::string b;
    write_debug_str(b, text);
    return b;
}

std::string debug_char(char32_t c) {
    std::string b;
    write_debug_char(b, c);
    return b;
}

}  // namespace varn_base
