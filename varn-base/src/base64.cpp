#include "varn_base/base64.hpp"

#include <array>

#include <fmt/core.h>

namespace varn_base::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> reverse(std::string_view alphabet) {
    std::array<int8_t, 256> r{};
    for (auto& v : r) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return r;
}
constexpr auto kStandardRev = reverse(kStandard);
constexpr auto kUrlRev = reverse(kUrl);

std::string encode_with(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::expected<std::vector<uint8_t>, DecodeError> decode_with(std::string_view text, const std::array<int8_t, 256>& rev,
                                                             bool padded) {
    using R = DecodeError::Reason;
    size_t data_len = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return std::unexpected(DecodeError{R::InvalidLength, text.size()});
        size_t pads = 0;
        while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
            --data_len;
            ++pads;
        }
    } else if (text.size() % 4 == 1) {
        return std::unexpected(DecodeError{R::InvalidLength, text.size()});
    }
    std::vector<uint8_t> out;
    out.reserve(data_len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data_len; ++i) {
        int8_t v = rev[static_cast<uint8_t>(text[i])];
        if (v < 0) {
            R reason = text[i] == '=' ? R::InvalidPadding : R::InvalidByte;
            return std::unexpected(DecodeError{reason, i});
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // A final group of one character cannot be (length checks above keep
    // it out); the leftover bits of a short group must be zero.
    if (padded && data_len % 4 == 1) return std::unexpected(DecodeError{R::InvalidPadding, data_len});
    if (acc != 0) return std::unexpected(DecodeError{R::TrailingBits, data_len == 0 ? 0 : data_len - 1});
    return out;
}

}  // namespace

std::string DecodeError::to_string() const {
    switch (reason) {
        case Reason::InvalidByte: return fmt::format("Invalid symbol at offset {}", offset);
        case Reason::InvalidLength: return "Invalid input length";
        case Reason::InvalidPadding: return "Invalid padding";
        case Reason::TrailingBits: return fmt::format("Invalid last symbol at offset {}", offset);
    }
    return "Invalid base64";
}

std::string encode(std::span<const uint8_t> bytes) { return encode_with(bytes, kStandard, true); }
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
    return decode_with(text, kStandardRev, true);
}
std::string encode_url(std::span<const uint8_t> bytes) { return encode_with(bytes, kUrl, false); }
std::expected<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text) {
    return decode_with(text, kUrlRev, false);
}

}  // namespace varn_base::base64
