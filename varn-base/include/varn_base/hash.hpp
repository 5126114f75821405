#pragma once
// Content names: the 32-byte BLAKE3 `Hash`, the 16-byte `AddressContext` that
// qualifies it, and the 48-byte `Address` joining both. Plain values: copied
// by value, compared byte for byte.
//
// Text form: lower-case hex, two digits a byte, high half first. An address is
// "<64 hex>-<32 hex>", the context always written. Parsers take either case.
#include <fmt/core.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/fmt_text.hpp"

namespace varn_base {

// The hex parse error. Its kinds and texts:
//   InvalidCharacter  "Invalid character 'g' at position 5"
//   InvalidLength     "Invalid string length"
//   OddLength         "Odd number of digits" (the decoder's; the fixed-size
//                     parsers test the length first and never report it)
struct HexError {
    enum class Kind : uint8_t { InvalidCharacter, InvalidLength, OddLength };
    Kind kind = Kind::InvalidLength;
    char32_t character = 0;  // InvalidCharacter: the offending byte as a character code
    size_t position = 0;     // InvalidCharacter: zero-based, within the parsed piece

    std::string to_string() const;
    friend bool operator==(const HexError&, const HexError&) = default;
};

// Decodes exactly out.size() bytes from 2 * out.size() hex digits.
std::expected<void, HexError> decode_hex_exact(std::string_view text, std::span<uint8_t> out);
// Decodes any even number of hex digits.
std::expected<std::vector<uint8_t>, HexError> decode_hex(std::string_view text);
// Lower-case hex of the bytes.
std::string encode_hex(std::span<const uint8_t> bytes);
void append_hex(std::string& out, std::span<const uint8_t> bytes);

struct Hash {
    static constexpr size_t kSize = 32;
    std::array<uint8_t, kSize> bytes{};

    // BLAKE3 digest of the content.
    static Hash of(std::span<const uint8_t> content);
    static Hash of(std::string_view content);
    // First 32 bytes; the zero hash when fewer are given.
    static Hash from_slice(std::span<const uint8_t> data);
    static Hash from_buffer(const Bytes& buffer) { return from_slice(buffer.span()); }
    Bytes to_buffer() const { return Bytes::copy_of(bytes); }

    static std::expected<Hash, HexError> parse_hex(std::string_view text);
    // The 64-digit text form.
    std::string fmt_hex() const { return encode_hex(bytes); }

    bool is_zero() const noexcept;
    std::span<const uint8_t> span() const noexcept { return bytes; }
    friend auto operator<=>(const Hash&, const Hash&) = default;
};

struct AddressContext {
    static constexpr size_t kSize = 16;
    std::array<uint8_t, kSize> bytes{};

    static AddressContext from_slice(std::span<const uint8_t> data);
    static AddressContext from_buffer(const Bytes& buffer) { return from_slice(buffer.span()); }
    Bytes to_buffer() const { return Bytes::copy_of(bytes); }

    static std::expected<AddressContext, HexError> parse_hex(std::string_view text);
    // The 32-digit text form (also used for every other 16-byte identifier).
    std::string fmt_hex() const { return encode_hex(bytes); }

    bool is_zero() const noexcept;
    std::span<const uint8_t> span() const noexcept { return bytes; }
    friend auto operator<=>(const AddressContext&, const AddressContext&) = default;
};

struct Address {
    static constexpr size_t kSize = 48;
    Hash hash;
    AddressContext context;

    // Bytes 0..31 the hash, 32..47 the context; the zero address when fewer
    // than 48 bytes are given.
    static Address from_slice(std::span<const uint8_t> data);
    static Address from_hash(const Hash& hash) { return Address{hash, {}}; }

    // "<64 hex>" (zero context) or "<64 hex>-<32 hex>"; either case.
    static std::expected<Address, HexError> parse(std::string_view text);
    std::string to_text() const;

    // The 48 raw bytes, hash first.
    std::array<uint8_t, kSize> to_bytes() const;
    friend auto operator<=>(const Address&, const Address&) = default;
};

// The expectation a record reader names when an address field is refused.
inline constexpr std::string_view kAddressExpectation = "address format <64 hex>-<32 hex>";

namespace TypedBytes {
// A zero-filled buffer of count * 32 bytes with `bytes` copied to its front
// (stands for a table of 32-byte records of which only the first were read).
// `bytes` longer than count * 32 is a programming error and fatal.
std::vector<uint8_t> with_records(std::span<const uint8_t> bytes, size_t count);
}  // namespace TypedBytes

}  // namespace varn_base

template <>
struct fmt::formatter<varn_base::Hash> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::Hash& h, Ctx& ctx) const {
        return write(h.fmt_hex(), ctx);
    }
};
template <>
struct fmt::formatter<varn_base::AddressContext> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::AddressContext& c, Ctx& ctx) const {
        return write(c.fmt_hex(), ctx);
    }
};
template <>
struct fmt::formatter<varn_base::Address> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::Address& a, Ctx& ctx) const {
        return write(a.to_text(), ctx);
    }
};
template <>
struct fmt::formatter<varn_base::HexError> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_base::HexError& e, Ctx& ctx) const {
        return write(e.to_string(), ctx);
    }
};
