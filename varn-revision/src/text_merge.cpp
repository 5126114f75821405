#include "varn_revision/text_merge.hpp"

#include <git2.h>
#include <unicode/ustring.h>

#include <mutex>
#include <vector>

#include "varn_base/panic.hpp"
#include "varn_base/text.hpp"

namespace varn_revision::text {
namespace {

std::string utf16_to_utf8(std::span<const uint8_t> bytes, bool little_endian) {
    std::vector<UChar> units(bytes.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) {
        uint8_t a = bytes[2 * i];
        uint8_t b = bytes[2 * i + 1];
        units[i] = static_cast<UChar>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    }
    if (units.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8WithSub(nullptr, 0, &len, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    std::string out(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), len, nullptr, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                       &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) varn_base::fatal("UTF-16 decoding failed");
    return out;
}

void ensure_git_init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace

std::string decode_text_with_bom(std::span<const uint8_t> c) {
    if (c.size() >= 2 && c[0] == 0xFF && c[1] == 0xFE) return utf16_to_utf8(c.subspan(2), true);
    if (c.size() >= 2 && c[0] == 0xFE && c[1] == 0xFF) return utf16_to_utf8(c.subspan(2), false);
    if (c.size() >= 3 && c[0] == 0xEF && c[1] == 0xBB && c[2] == 0xBF) c = c.subspan(3);
    return varn_base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
}

MergeResult merge_text_three_way(std::string_view ancestor, std::string_view ours, std::string_view theirs,
                                 std::optional<std::string_view> ancestor_label,
                                 std::optional<std::string_view> our_label,
                                 std::optional<std::string_view> their_label) {
    ensure_git_init();
    auto input = [](std::string_view text) {
        git_merge_file_input in;
        git_merge_file_input_init(&in, GIT_MERGE_FILE_INPUT_VERSION);
        in.ptr = text.data();
        in.size = text.size();
        return in;
    };
    git_merge_file_input a = input(ancestor), o = input(ours), t = input(theirs);
    std::string al(ancestor_label.value_or("original"));
    std::string ol(our_label.value_or("ours"));
    std::string tl(their_label.value_or("theirs"));
    git_merge_file_options opts;
    git_merge_file_options_init(&opts, GIT_MERGE_FILE_OPTIONS_VERSION);
    opts.ancestor_label = al.c_str();
    opts.our_label = ol.c_str();
    opts.their_label = tl.c_str();
    opts.flags = GIT_MERGE_FILE_STYLE_DIFF3;
    opts.marker_size = 7;
    git_merge_file_result result{};
    if (git_merge_file(&result, &a, &o, &t, &opts) != 0) {
        // Only an allocation failure or inputs beyond the merge's size limit
        // get here; keep both sides in one conflict block rather than lose one.
        MergeResult fallback{true, {}};
        auto add_block = [&](std::string_view label, std::string_view marker, std::string_view body) {
            fallback.text.append(marker).append(" ").append(label).append("\n").append(body);
            if (!body.empty() && body.back() != '\n') fallback.text.push_back('\n');
        };
        add_block(ol, "<<<<<<<", ours);
        add_block(al, "|||||||", ancestor);
        fallback.text.append("=======\n").append(theirs);
        if (!theirs.empty() && theirs.back() != '\n') fallback.text.push_back('\n');
        fallback.text.append(">>>>>>> ").append(tl).append("\n");
        return fallback;
    }
    MergeResult out{result.automergeable == 0, std::string(result.ptr ? result.ptr : "", result.len)};
    git_merge_file_result_free(&result);
    return out;
}

}  // namespace varn_revision::text
