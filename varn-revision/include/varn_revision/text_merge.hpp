#pragma once
// File content as text: decoding by byte-order mark, and the three-way text
// merge with conflict blocks that show the ancestor section.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varn_revision::text {

// UTF-16 LE or BE after an FF FE / FE FF mark (a final odd byte is ignored,
// unpaired surrogates become U+FFFD); otherwise UTF-8 with an EF BB BF mark
// dropped and every invalid sequence replaced by U+FFFD. Never fails.
std::string decode_text_with_bom(std::span<const uint8_t> content);
inline std::string decode_text_with_bom(std::string_view content) {
    return decode_text_with_bom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

struct MergeResult {
    bool conflicted = false;
    std::string text;
};

// Conflict blocks read:
//   <<<<<<< <ours, default "ours">
//   ||||||| <ancestor, default "original">
//   =======
//   >>>>>>> <theirs, default "theirs">
// The labels go straight into the marker lines; content lines are never
// rewritten.
MergeResult merge_text_three_way(std::string_view ancestor, std::string_view ours, std::string_view theirs,
                                 std::optional<std::string_view> ancestor_label = std::nullopt,
                                 std::optional<std::string_view> our_label = std::nullopt,
                                 std::optional<std::string_view> their_label = std::nullopt);

}  // namespace varn_revision::text
