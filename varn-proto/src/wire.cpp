#include <fmt/core.h>

#include <iterator>

#include "schema.hpp"
#include "varn_base/debug_fmt.hpp"

namespace varn_proto {

std::string DecodeError::to_string() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const Level& level : path_) {
        out += level.message;
        out += '.';
        out += level.field;
        out += ": ";
    }
    out += reason_;
    return out;
}

namespace detail {
namespace {

std::string_view wire_type_name(WireType wire) {
    switch (wire) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

bool skip_fixed(Input& in, size_t n) {
    if (in.remaining() < n) return fail(in, "buffer underflow");
    in.p += n;
    return true;
}

}  // namespace

bool fail(Input& in, std::string_view reason) {
    *in.error = DecodeError(std::string(reason));
    return false;
}

bool fail_key_value(Input& in, uint64_t key) { return fail(in, fmt::format("invalid key value: {}", key)); }

bool fail_wire_type_value(Input& in, uint64_t wire_type) {
    return fail(in, fmt::format("invalid wire type value: {}", wire_type));
}

bool fail_wire_type(Input& in, WireType got, WireType expected) {
    return fail(in, fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
}

bool skip_field(Input& in, WireType wire, uint32_t field, int budget) {
    if (budget <= 0) return fail(in, "recursion limit reached");
    switch (wire) {
        case WireType::Varint: {
            uint64_t ignored = 0;
            return read_varint(in, ignored);
        }
        case WireType::SixtyFourBit: return skip_fixed(in, 8);
        case WireType::ThirtyTwoBit: return skip_fixed(in, 4);
        case WireType::LengthDelimited: {
            size_t len = 0;
            if (!read_len(in, len)) return false;
            in.p += len;
            return true;
        }
        case WireType::StartGroup:
            for (;;) {
                Key inner;
                if (!read_key(in, inner)) return false;
                if (inner.wire == WireType::EndGroup) {
                    if (inner.field != field) return fail(in, "unexpected end group tag");
                    return true;
                }
                if (!skip_field(in, inner.wire, inner.field, budget - 1)) return false;
            }
        case WireType::EndGroup: return fail(in, "unexpected end group tag");
    }
    return fail(in, "unexpected end group tag");
}

void debug_bytes(std::string& out, std::span<const uint8_t> bytes) { varn_base::write_debug_bytes(out, bytes); }

void debug_string(std::string& out, std::string_view text) { varn_base::write_debug_str(out, text); }

void debug_unsigned(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void debug_signed(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace detail
}  // namespace varn_proto
