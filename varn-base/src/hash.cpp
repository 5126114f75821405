#include "varn_base/hash.hpp"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "varn_base/debug_fmt.hpp"
#include "varn_base/panic.hpp"

namespace varn_base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

HexError invalid_char(std::string_view text, size_t i) {
    return HexError{HexError::Kind::InvalidCharacter, static_cast<unsigned char>(text[i]), i};
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
    return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string HexError::to_string() const {
    switch (kind) {
        case Kind::InvalidCharacter:
            return fmt::format("Invalid character {} at position {}", debug_char(character), position);
        case Kind::InvalidLength:
            return "Invalid string length";
        case Kind::OddLength:
            return "Odd number of digits";
    }
    return {};
}

std::expected<void, HexError> decode_hex_exact(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != out.size() * 2) return std::unexpected(HexError{HexError::Kind::InvalidLength});
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(static_cast<unsigned char>(text[i]));
        if (hi < 0) return std::unexpected(invalid_char(text, i));
        int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0) return std::unexpected(invalid_char(text, i + 1));
        out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return {};
}

std::expected<std::vector<uint8_t>, HexError> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength});
    std::vector<uint8_t> out(text.size() / 2);
    auto r = decode_hex_exact(text, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    for (uint8_t b : bytes) {
        out[at++] = kDigits[b >> 4];
        out[at++] = kDigits[b & 0x0f];
    }
}

std::string encode_hex(std::span<const uint8_t> bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

namespace {
// The BLAKE3 library detects the processor's features on its first hash and
// keeps them in a plain global; hashing once while the program loads, before
// any thread exists, keeps concurrent first hashes from racing on it.
[[maybe_unused]] const bool blake3_features_detected = [] {
    uint8_t none = 0;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, &none, 0);
    blake3_hasher_finalize(&hasher, &none, 1);
    return true;
}();
}  // namespace

Hash Hash::of(std::span<const uint8_t> content) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, content.data(), content.size());
    Hash h;
    blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
    return h;
}

Hash Hash::of(std::string_view content) {
    return of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

Hash Hash::from_slice(std::span<const uint8_t> data) {
    Hash h;
    if (data.size() >= kSize) std::memcpy(h.bytes.data(), data.data(), kSize);
    return h;
}

std::expected<Hash, HexError> Hash::parse_hex(std::string_view text) {
    Hash h;
    auto r = decode_hex_exact(text, h.bytes);
    if (!r) return std::unexpected(r.error());
    return h;
}

bool Hash::is_zero() const noexcept { return all_zero(bytes); }

AddressContext AddressContext::from_slice(std::span<const uint8_t> data) {
    AddressContext c;
    if (data.size() >= kSize) std::memcpy(c.bytes.data(), data.data(), kSize);
    return c;
}

std::expected<AddressContext, HexError> AddressContext::parse_hex(std::string_view text) {
    AddressContext c;
    auto r = decode_hex_exact(text, c.bytes);
    if (!r) return std::unexpected(r.error());
    return c;
}

bool AddressContext::is_zero() const noexcept { return all_zero(bytes); }

Address Address::from_slice(std::span<const uint8_t> data) {
    if (data.size() < kSize) return Address{};
    return Address{Hash::from_slice(data.first(32)), AddressContext::from_slice(data.subspan(32, 16))};
}

std::expected<Address, HexError> Address::parse(std::string_view text) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        auto h = Hash::parse_hex(text);
        if (!h) return std::unexpected(h.error());
        return Address{*h, {}};
    }
    std::string_view hash_part = text.substr(0, dash);
    std::string_view ctx_part = text.substr(dash + 1);
    if (ctx_part.find('-') != std::string_view::npos)
        return std::unexpected(HexError{HexError::Kind::InvalidLength});
    auto h = Hash::parse_hex(hash_part);
    if (!h) return std::unexpected(h.error());
    auto c = AddressContext::parse_hex(ctx_part);
    if (!c) return std::unexpected(c.error());
    return Address{*h, *c};
}

std::string Address::to_text() const {
    std::string out;
    out.reserve(97);
    append_hex(out, hash.bytes);
    out.push_back('-');
    append_hex(out, context.bytes);
    return out;
}

std::array<uint8_t, Address::kSize> Address::to_bytes() const {
    std::array<uint8_t, kSize> out;
    std::memcpy(out.data(), hash.bytes.data(), 32);
    std::memcpy(out.data() + 32, context.bytes.data(), 16);
    return out;
}

namespace TypedBytes {
std::vector<uint8_t> with_records(std::span<const uint8_t> bytes, size_t count) {
    if (count > std::numeric_limits<size_t>::max() / 32 ||
        count * 32 > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        fatal("memory allocation failed: capacity overflow");
    size_t size = count * 32;
    if (bytes.size() > size) fatal("TypedBytes::with_records: more bytes than records");
    std::vector<uint8_t> out(size, 0);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}
}  // namespace TypedBytes

}  // namespace varn_base
