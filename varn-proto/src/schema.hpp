#pragma once
// The table-driven proto3 reader and writer behind varn_proto's codec.
//
// Each record type gets a Schema specialization: its wire name and a tuple of
// field descriptors (number, name, member). The value codecs below pick the
// wire form from the member's C++ type:
//   bool, (u)int32, (u)int64      varint
//   varn_base::Bytes              bytes, a view of the received buffer
//   std::string                   string, copied and checked for UTF-8
//   ByteList                      bytes, copied
//   a record with a Schema        nested message
// and the slot from the wrapper: a bare value is a plain proto3 field (left
// out at its default), std::optional<T> has presence (a nested message is
// always optional), std::vector<T> is repeated (integers packed on encode,
// both forms accepted on decode). A oneof is a std::variant with monostate
// first, its members numbered consecutively.
//
// Nested reads follow the input's outer end, not the nested length, and check
// afterwards that the nested body ended exactly at its length: a field
// crossing that boundary is "delimited length exceeded".
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/text.hpp"
#include "varn_proto/codec.hpp"

namespace varn_proto::detail {

enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// Nesting budget of one decoded message: each nested message or group costs
// one level.
inline constexpr int kRecursionLimit = 100;

struct Input {
    const varn_base::Bytes* source = nullptr;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    DecodeError* error = nullptr;

    size_t remaining() const noexcept { return static_cast<size_t>(end - p); }
};

// Cold paths: record the reason and return false.
bool fail(Input& in, std::string_view reason);
bool fail_key_value(Input& in, uint64_t key);
bool fail_wire_type_value(Input& in, uint64_t wire_type);
bool fail_wire_type(Input& in, WireType got, WireType expected);

inline bool read_varint(Input& in, uint64_t& out) {
    // Fast path: one byte.
    if (in.p != in.end && *in.p < 0x80) {
        out = *in.p++;
        return true;
    }
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (in.p == in.end) return fail(in, "invalid varint");
        uint8_t b = *in.p++;
        if (i == 9 && b > 1) return fail(in, "invalid varint");
        value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
            out = value;
            return true;
        }
    }
    return fail(in, "invalid varint");
}

struct Key {
    uint32_t field = 0;
    WireType wire = WireType::Varint;
};

inline bool read_key(Input& in, Key& key) {
    uint64_t raw = 0;
    if (!read_varint(in, raw)) return false;
    if (raw > 0xffffffffu) return fail_key_value(in, raw);
    uint64_t wire = raw & 7;
    if (wire > 5) return fail_wire_type_value(in, wire);
    key.field = static_cast<uint32_t>(raw >> 3);
    key.wire = static_cast<WireType>(wire);
    if (key.field == 0) return fail(in, "invalid tag value: 0");
    return true;
}

// Reads a length prefix that fits the remaining input.
inline bool read_len(Input& in, size_t& len) {
    uint64_t raw = 0;
    if (!read_varint(in, raw)) return false;
    if (raw > in.remaining()) return fail(in, "buffer underflow");
    len = static_cast<size_t>(raw);
    return true;
}

// Skips one field the record does not declare (groups with everything up to
// their matching end).
bool skip_field(Input& in, WireType wire, uint32_t field, int budget);

// ---- writing ----

inline size_t varint_len(uint64_t v) noexcept {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline uint8_t* write_varint(uint8_t* out, uint64_t v) noexcept {
    while (v >= 0x80) {
        *out++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
}

constexpr uint64_t make_key(uint32_t field, WireType wire) {
    return (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire);
}

// ---- debug text ----

void debug_bytes(std::string& out, std::span<const uint8_t> bytes);
void debug_string(std::string& out, std::string_view text);
void debug_unsigned(std::string& out, uint64_t v);
void debug_signed(std::string& out, int64_t v);

// ---- record schemas ----

template <class M>
struct Schema;

template <class T>
concept Record = requires { Schema<T>::name; Schema<T>::fields; };

template <class T>
concept VarintValue = std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                      std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

template <class M>
bool decode_body(Input& in, M& m, const uint8_t* limit, int budget);
template <class M>
size_t body_len(const M& m);
template <class M>
uint8_t* write_body(uint8_t* out, const M& m);
template <class M>
void debug_record(std::string& out, const M& m);

// Value codecs: wire type, merge-read, length, write, default test, debug.
template <class T>
struct Codec;

template <VarintValue T>
struct Codec<T> {
    static constexpr WireType wire = WireType::Varint;
    static bool read(Input& in, T& v, int) {
        uint64_t raw = 0;
        if (!read_varint(in, raw)) return false;
        if constexpr (std::is_same_v<T, bool>) {
            v = raw != 0;
        } else {
            // Narrower fields keep the low bits of a wider varint.
            v = static_cast<T>(raw);
        }
        return true;
    }
    static uint64_t raw(T v) noexcept {
        // Negative values travel sign-extended to 64 bits.
        if constexpr (std::is_signed_v<T>) return static_cast<uint64_t>(static_cast<int64_t>(v));
        else return static_cast<uint64_t>(v);
    }
    static size_t len(T v) noexcept { return varint_len(raw(v)); }
    static uint8_t* write(uint8_t* out, T v) noexcept { return write_varint(out, raw(v)); }
    static bool is_default(T v) noexcept { return v == T{}; }
    static void debug(std::string& out, T v) {
        if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_signed_v<T>) debug_signed(out, v);
        else debug_unsigned(out, v);
    }
};

template <>
struct Codec<varn_base::Bytes> {
    static constexpr WireType wire = WireType::LengthDelimited;
    static bool read(Input& in, varn_base::Bytes& v, int) {
        size_t len = 0;
        if (!read_len(in, len)) return false;
        v = in.source->slice(static_cast<size_t>(in.p - in.source->data()), len);
        in.p += len;
        return true;
    }
    static size_t len(const varn_base::Bytes& v) noexcept { return varint_len(v.size()) + v.size(); }
    static uint8_t* write(uint8_t* out, const varn_base::Bytes& v) noexcept {
        out = write_varint(out, v.size());
        if (!v.empty()) std::memcpy(out, v.data(), v.size());
        return out + v.size();
    }
    static bool is_default(const varn_base::Bytes& v) noexcept { return v.empty(); }
    static void debug(std::string& out, const varn_base::Bytes& v) { debug_bytes(out, v.span()); }
};

template <>
struct Codec<ByteList> {
    static constexpr WireType wire = WireType::LengthDelimited;
    static bool read(Input& in, ByteList& v, int) {
        size_t len = 0;
        if (!read_len(in, len)) return false;
        v.bytes.assign(in.p, in.p + len);
        in.p += len;
        return true;
    }
    static size_t len(const ByteList& v) noexcept { return varint_len(v.bytes.size()) + v.bytes.size(); }
    static uint8_t* write(uint8_t* out, const ByteList& v) noexcept {
        out = write_varint(out, v.bytes.size());
        if (!v.bytes.empty()) std::memcpy(out, v.bytes.data(), v.bytes.size());
        return out + v.bytes.size();
    }
    static bool is_default(const ByteList& v) noexcept { return v.bytes.empty(); }
    static void debug(std::string& out, const ByteList& v) {
        out += '[';
        for (size_t i = 0; i < v.bytes.size(); ++i) {
            if (i) out += ", ";
            debug_unsigned(out, v.bytes[i]);
        }
        out += ']';
    }
};

template <>
struct Codec<std::string> {
    static constexpr WireType wire = WireType::LengthDelimited;
    static bool read(Input& in, std::string& v, int) {
        size_t len = 0;
        if (!read_len(in, len)) return false;
        std::string_view text(reinterpret_cast<const char*>(in.p), len);
        if (!varn_base::is_valid_utf8(text)) return fail(in, "invalid string value: data is not UTF-8 encoded");
        v.assign(text);
        in.p += len;
        return true;
    }
    static size_t len(const std::string& v) noexcept { return varint_len(v.size()) + v.size(); }
    static uint8_t* write(uint8_t* out, const std::string& v) noexcept {
        out = write_varint(out, v.size());
        if (!v.empty()) std::memcpy(out, v.data(), v.size());
        return out + v.size();
    }
    static bool is_default(const std::string& v) noexcept { return v.empty(); }
    static void debug(std::string& out, const std::string& v) { debug_string(out, v); }
};

template <Record M>
struct Codec<M> {
    static constexpr WireType wire = WireType::LengthDelimited;
    // Merges the nested body into `v` (a message sent twice is merged).
    static bool read(Input& in, M& v, int budget) {
        if (budget <= 0) return fail(in, "recursion limit reached");
        size_t len = 0;
        if (!read_len(in, len)) return false;
        const uint8_t* limit = in.p + len;
        if (!decode_body(in, v, limit, budget - 1)) return false;
        if (in.p != limit) return fail(in, "delimited length exceeded");
        return true;
    }
    static size_t len(const M& v) {
        size_t body = body_len(v);
        return varint_len(body) + body;
    }
    static uint8_t* write(uint8_t* out, const M& v) {
        out = write_varint(out, body_len(v));
        return write_body(out, v);
    }
    static bool is_default(const M&) noexcept { return false; }
    static void debug(std::string& out, const M& v) { debug_record(out, v); }
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

// One declared field: a plain, optional or repeated slot of a record.
template <uint32_t N, class M, class S>
struct Field {
    static constexpr uint32_t number = N;
    std::string_view name;
    S M::*member;

    static constexpr bool matches(uint32_t f) noexcept { return f == N; }

    bool read(Input& in, M& m, Key key, int budget) const {
        S& slot = m.*member;
        if constexpr (is_optional<S>) {
            using T = typename S::value_type;
            if (key.wire != Codec<T>::wire) return fail_wire_type(in, key.wire, Codec<T>::wire);
            if (!slot) slot.emplace();
            return Codec<T>::read(in, *slot, budget);
        } else if constexpr (is_vector<S>) {
            using T = typename S::value_type;
            if constexpr (VarintValue<T>) {
                if (key.wire == WireType::LengthDelimited) {
                    size_t len = 0;
                    if (!read_len(in, len)) return false;
                    const uint8_t* limit = in.p + len;
                    while (in.p < limit) {
                        T v{};
                        if (!Codec<T>::read(in, v, budget)) return false;
                        slot.push_back(v);
                    }
                    if (in.p != limit) return fail(in, "delimited length exceeded");
                    return true;
                }
            }
            if (key.wire != Codec<T>::wire) return fail_wire_type(in, key.wire, Codec<T>::wire);
            slot.emplace_back();
            return Codec<T>::read(in, slot.back(), budget);
        } else {
            if (key.wire != Codec<S>::wire) return fail_wire_type(in, key.wire, Codec<S>::wire);
            if constexpr (Record<S>) {
                return Codec<S>::read(in, slot, budget);
            } else {
                // A scalar sent twice: the last value holds.
                return Codec<S>::read(in, slot, budget);
            }
        }
    }

    size_t len(const M& m) const {
        const S& slot = m.*member;
        constexpr size_t key_len = varint_len_const(make_key(N, WireType::Varint));
        if constexpr (is_optional<S>) {
            return slot ? key_len + Codec<typename S::value_type>::len(*slot) : 0;
        } else if constexpr (is_vector<S>) {
            using T = typename S::value_type;
            if (slot.empty()) return 0;
            if constexpr (VarintValue<T>) {
                size_t body = packed_len(slot);
                return key_len + varint_len(body) + body;
            } else {
                size_t n = key_len * slot.size();
                for (const T& v : slot) n += Codec<T>::len(v);
                return n;
            }
        } else {
            return Codec<S>::is_default(slot) ? 0 : key_len + Codec<S>::len(slot);
        }
    }

    uint8_t* write(uint8_t* out, const M& m) const {
        const S& slot = m.*member;
        if constexpr (is_optional<S>) {
            using T = typename S::value_type;
            if (!slot) return out;
            out = write_varint(out, make_key(N, Codec<T>::wire));
            return Codec<T>::write(out, *slot);
        } else if constexpr (is_vector<S>) {
            using T = typename S::value_type;
            if (slot.empty()) return out;
            if constexpr (VarintValue<T>) {
                out = write_varint(out, make_key(N, WireType::LengthDelimited));
                out = write_varint(out, packed_len(slot));
                for (T v : slot) out = Codec<T>::write(out, v);
                return out;
            } else {
                for (const T& v : slot) {
                    out = write_varint(out, make_key(N, Codec<T>::wire));
                    out = Codec<T>::write(out, v);
                }
                return out;
            }
        } else {
            if (Codec<S>::is_default(slot)) return out;
            out = write_varint(out, make_key(N, Codec<S>::wire));
            return Codec<S>::write(out, slot);
        }
    }

    void debug(std::string& out, const M& m) const {
        const S& slot = m.*member;
        if constexpr (is_optional<S>) {
            if (!slot) {
                out += "None";
            } else {
                out += "Some(";
                Codec<typename S::value_type>::debug(out, *slot);
                out += ')';
            }
        } else if constexpr (is_vector<S>) {
            out += '[';
            bool first = true;
            for (const auto& v : slot) {
                if (!first) out += ", ";
                first = false;
                Codec<typename S::value_type>::debug(out, v);
            }
            out += ']';
        } else {
            Codec<S>::debug(out, slot);
        }
    }

private:
    static constexpr size_t varint_len_const(uint64_t v) {
        size_t n = 1;
        while (v >= 0x80) {
            v >>= 7;
            ++n;
        }
        return n;
    }
    template <class V>
    static size_t packed_len(const V& values) {
        size_t n = 0;
        for (auto v : values) n += Codec<typename V::value_type>::len(v);
        return n;
    }
};

// A oneof: variant<monostate, members...> whose members are the fields
// First, First + 1, ... in order. The set member is written even at its
// default.
template <uint32_t First, class M, class V>
struct Oneof;

template <uint32_t First, class M, class... Ts>
struct Oneof<First, M, std::variant<std::monostate, Ts...>> {
    using Variant = std::variant<std::monostate, Ts...>;
    static constexpr uint32_t count = sizeof...(Ts);
    std::string_view name;
    Variant M::*member;
    std::array<std::string_view, count> member_names;

    static constexpr bool matches(uint32_t f) noexcept { return f >= First && f < First + count; }

    bool read(Input& in, M& m, Key key, int budget) const {
        return read_member(in, m.*member, key, budget, std::index_sequence_for<Ts...>{});
    }

    size_t len(const M& m) const {
        const Variant& v = m.*member;
        return std::visit(
            [&]<class T>(const T& value) -> size_t {
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return 0;
                } else {
                    constexpr uint32_t n = First + index_of<T>();
                    return varint_len(make_key(n, Codec<T>::wire)) + Codec<T>::len(value);
                }
            },
            v);
    }

    uint8_t* write(uint8_t* out, const M& m) const {
        const Variant& v = m.*member;
        return std::visit(
            [&]<class T>(const T& value) -> uint8_t* {
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return out;
                } else {
                    constexpr uint32_t n = First + index_of<T>();
                    uint8_t* o = write_varint(out, make_key(n, Codec<T>::wire));
                    return Codec<T>::write(o, value);
                }
            },
            v);
    }

    void debug(std::string& out, const M& m) const {
        const Variant& v = m.*member;
        if (v.index() == 0) {
            out += "None";
            return;
        }
        out += "Some(";
        out += member_names[v.index() - 1];
        out += '(';
        std::visit(
            [&]<class T>(const T& value) {
                if constexpr (!std::is_same_v<T, std::monostate>) Codec<T>::debug(out, value);
            },
            v);
        out += "))";
    }

private:
    template <class T>
    static constexpr uint32_t index_of() {
        constexpr std::array<bool, count> same{std::is_same_v<T, Ts>...};
        for (uint32_t i = 0; i < count; ++i)
            if (same[i]) return i;
        return count;
    }

    template <size_t... I>
    static bool read_member(Input& in, Variant& v, Key key, int budget, std::index_sequence<I...>) {
        bool result = false;
        ((key.field == First + I ? (result = read_one<I>(in, v, key, budget), true) : false) || ...);
        return result;
    }

    template <size_t I>
    static bool read_one(Input& in, Variant& v, Key key, int budget) {
        using T = std::variant_alternative_t<I + 1, Variant>;
        if (key.wire != Codec<T>::wire) return fail_wire_type(in, key.wire, Codec<T>::wire);
        // The same member again merges (records) or replaces (values); another
        // member replaces the present one.
        if (v.index() != I + 1) v.template emplace<I + 1>();
        return Codec<T>::read(in, std::get<I + 1>(v), budget);
    }
};

template <uint32_t N, class M, class S>
constexpr Field<N, M, S> field(std::string_view name, S M::*member) {
    return {name, member};
}

template <uint32_t First, class M, class V, size_t K>
constexpr Oneof<First, M, V> oneof(std::string_view name, V M::*member, const std::string_view (&names)[K]) {
    Oneof<First, M, V> o{name, member, {}};
    for (size_t i = 0; i < K; ++i) o.member_names[i] = names[i];
    return o;
}

// ---- record-level loops ----

template <class M>
bool decode_body(Input& in, M& m, const uint8_t* limit, int budget) {
    while (in.p < limit) {
        Key key;
        if (!read_key(in, key)) return false;
        bool known = false;
        bool ok = true;
        auto try_field = [&](const auto& f) -> bool {
            if (!f.matches(key.field)) return false;
            known = true;
            ok = f.read(in, m, key, budget);
            if (!ok) in.error->push(Schema<M>::name, f.name);
            return true;
        };
        std::apply([&](const auto&... f) { (void)(try_field(f) || ...); }, Schema<M>::fields);
        if (!known) ok = skip_field(in, key.wire, key.field, budget);
        if (!ok) return false;
    }
    return true;
}

template <class M>
size_t body_len(const M& m) {
    return std::apply([&](const auto&... f) { return (size_t{0} + ... + f.len(m)); }, Schema<M>::fields);
}

template <class M>
uint8_t* write_body(uint8_t* out, const M& m) {
    std::apply([&](const auto&... f) { ((out = f.write(out, m)), ...); }, Schema<M>::fields);
    return out;
}

template <class M>
void debug_record(std::string& out, const M& m) {
    out += Schema<M>::name;
    if constexpr (std::tuple_size_v<std::decay_t<decltype(Schema<M>::fields)>> > 0) {
        out += " { ";
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                ((out += first ? "" : ", ", first = false, out += f.name, out += ": ", f.debug(out, m)), ...);
            },
            Schema<M>::fields);
        out += " }";
    }
}

}  // namespace varn_proto::detail

namespace varn_proto {

template <class M>
std::expected<M, DecodeError> decode(const varn_base::Bytes& body) {
    DecodeError error;
    detail::Input in{&body, body.data(), body.data() + body.size(), &error};
    M m{};
    if (!detail::decode_body(in, m, in.end, detail::kRecursionLimit)) return std::unexpected(std::move(error));
    return m;
}

template <class M>
size_t encoded_len(const M& message) {
    return detail::body_len(message);
}

template <class M>
void encode_into(const M& message, std::span<uint8_t> out) {
    detail::write_body(out.data(), message);
}

template <class M>
std::string debug_text(const M& message) {
    std::string out;
    detail::debug_record(out, message);
    return out;
}

}  // namespace varn_proto

// Instantiates the public codec functions for one record type, in the .cpp
// file that holds the record's Schema.
#define VARN_PROTO_RECORD(M)                                                                   \
    template std::expected<M, ::varn_proto::DecodeError> varn_proto::decode<M>(const varn_base::Bytes&); \
    template size_t varn_proto::encoded_len<M>(const M&);                                      \
    template void varn_proto::encode_into<M>(const M&, std::span<uint8_t>);                   \
    template std::string varn_proto::debug_text<M>(const M&);
