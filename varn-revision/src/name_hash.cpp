#include "varn_revision/name_hash.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <xxhash.h>

#include <vector>

namespace varn_revision {

std::string to_lowercase(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
    std::vector<UChar> src(static_cast<size_t>(len16) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(src.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &err);
    // The root locale ("") gives the default mapping: no language rules, but
    // the context-dependent final sigma.
    std::vector<UChar> lower(static_cast<size_t>(len16) * 3 + 1);
    err = U_ZERO_ERROR;
    int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(lower_len) + 1);
        err = U_ZERO_ERROR;
        lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &err);
    }
    if (U_FAILURE(err)) return std::string(text);
    int32_t len8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
    std::string out(static_cast<size_t>(len8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &err);
    return out;
}

uint64_t xxh3_64(std::string_view name) {
    std::string lower = to_lowercase(name);
    return XXH3_64bits(lower.data(), lower.size());
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            unsigned char b = byte(i + k);
            bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;  // the maximal ill-formed prefix counts once
        }
        i += k;
    }
    return out;
}

}  // namespace varn_revision
