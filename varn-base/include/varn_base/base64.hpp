#pragma once
// Base64 of RFC 4648 in its two strict forms: the standard alphabet with "="
// padding, and the URL- and file-safe alphabet without padding. Decoding
// accepts only the canonical text of some byte string: no line breaks or
// blanks, no other alphabet's characters, exact padding, zero trailing bits.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn_base::base64 {

// Why a text is not canonical base64; the text itself is never repeated, so
// a secret that fails to decode does not reach a message.
struct DecodeError {
    enum class Reason { InvalidByte, InvalidLength, InvalidPadding, TrailingBits } reason;
    size_t offset = 0;
    std::string to_string() const;
};

std::string encode(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

std::string encode_url(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace varn_base::base64
