#pragma once
// The proto3 codec of the remote services' records. Every record type of
// varn_proto (the headers under grpc/) can be encoded, decoded and shown in
// its debug text through the four functions below; the record types
// themselves are plain structs.
//
// Decoding never copies bytes fields: they are views sharing the received
// buffer. Strings are copied and must be UTF-8.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/fmt_text.hpp"

namespace varn_proto {

// Why a message could not be decoded, with the chain of record fields the
// failure passed through (innermost first).
class DecodeError {
public:
    struct Level {
        std::string_view message;
        std::string_view field;
        friend bool operator==(const Level&, const Level&) = default;
    };

    DecodeError() = default;
    explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}

    // Adds the next enclosing level (called while unwinding outwards).
    void push(std::string_view message, std::string_view field) { path_.push_back({message, field}); }

    const std::string& reason() const noexcept { return reason_; }
    std::span<const Level> path() const noexcept { return path_; }

    // "failed to decode Protobuf message: " + "{message}.{field}: " per level
    // + the reason.
    std::string to_string() const;

private:
    std::string reason_;
    std::vector<Level> path_;
};

// Bytes kept as an owned list of byte values (the payload of an Any, whose
// debug text lists the values).
struct ByteList {
    std::vector<uint8_t> bytes;
    friend bool operator==(const ByteList&, const ByteList&) = default;
};

// Decodes one whole message body. Bytes fields of the result share `body`.
template <class M>
std::expected<M, DecodeError> decode(const varn_base::Bytes& body);

// The exact number of bytes `encode` writes.
template <class M>
size_t encoded_len(const M& message);

// Writes the message into `out`, which holds exactly encoded_len(message)
// bytes. Encoding never fails.
template <class M>
void encode_into(const M& message, std::span<uint8_t> out);

template <class M>
std::vector<uint8_t> encode(const M& message) {
    std::vector<uint8_t> out(encoded_len(message));
    encode_into(message, std::span<uint8_t>(out));
    return out;
}

// The record's debug text: `Name { field: value, ... }`, strings quoted,
// bytes as b"..", absent records as None, present ones as Some(..).
template <class M>
std::string debug_text(const M& message);

}  // namespace varn_proto

template <>
struct fmt::formatter<varn_proto::DecodeError> : varn_base::TextFormatter {
    template <class Ctx>
    auto format(const varn_proto::DecodeError& e, Ctx& ctx) const {
        return write(e.to_string(), ctx);
    }
};
