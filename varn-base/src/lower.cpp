#include "varn_base/lower.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "varn_base/panic.hpp"

namespace varn_base {
namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

void append_ascii_lower(std::string& out, std::string_view text) {
    size_t at = out.size();
    out.resize(at + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
}

// One run of valid UTF-8 through ICU.
void append_unicode_lower(std::string& out, std::string_view run) {
    if (is_ascii(run)) {
        append_ascii_lower(out, run);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    std::vector<UChar> src(run.size() + 1);
    u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &len16, run.data(), static_cast<int32_t>(run.size()),
                  &status);
    if (U_FAILURE(status)) varn_base::fatal("lower-casing: UTF-16 conversion failed");
    // A lower-case mapping grows a string at most threefold.
    std::vector<UChar> lower(static_cast<size_t>(len16) * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(lower_len) + 1);
        status = U_ZERO_ERROR;
        lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &status);
    }
    if (U_FAILURE(status)) varn_base::fatal("lower-casing: mapping failed");
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(len8));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data() + at, len8, nullptr, lower.data(), lower_len, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        varn_base::fatal("lower-casing: UTF-8 conversion failed");
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
    if (is_ascii(text)) {
        append_ascii_lower(out, text);
        return;
    }
    // Split into runs of valid UTF-8; invalid bytes pass through as they are.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t n = static_cast<int32_t>(text.size());
    int32_t run_start = 0;
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            append_unicode_lower(out,
                                 text.substr(static_cast<size_t>(run_start), static_cast<size_t>(start - run_start)));
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            run_start = i;
        }
    }
    append_unicode_lower(out, text.substr(static_cast<size_t>(run_start)));
}

}  // namespace varn_base
