#pragma once
// Reading records from a TOML document.
//
// A record type describes itself once with `toml_record()` (its name and its
// fields in declaration order: key, older key, member); the same description
// drives reading (here) and writing (toml/write.hpp). Field kinds come from
// the member's type through `Codec<T>`: std::string (a string), bool (a
// boolean), uint64_t (an unsigned size), std::optional<T> (absent when the key
// is missing), std::vector<T> (a sequence), std::map<std::string, T> (a map),
// std::array<uint8_t, N> and varn_base::Hash (hex digits), and records.
//
// Reading rules:
// - a table's keys are visited in byte order and matched exactly; unknown
//   keys are skipped (their numbers still converted); a field met twice (under
//   its key and its older key) fails with "duplicate field `key`"; after the
//   last key the first required field missing fails with "missing field `key`";
// - a record may be given as an array of its fields in order; a short array
//   fails with "invalid length N, expected struct Name with M elements";
// - a datetime reads as a table holding the one key "$__toml_private_datetime";
// - integers convert through i64, u64, i128, u128 (the last two refused by
//   every kind), else fail with "integer number overflowed";
// - refusals read "invalid type: <found>, expected <kind>";
// - a failure puts each enclosing table key in front of its key path and takes
//   the span of the innermost value that has one.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/toml/value.hpp"

namespace varn_base::toml {

// ---------------------------------------------------------------- messages

// What a value is, as refusals name it: "string \"x\"", "integer `5`",
// "integer `X` as i128", "floating point `1.5`", "boolean `true`",
// "sequence", "map" (tables and datetimes).
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(size_t found, std::string_view expected);
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
// "struct Name with N elements" ("1 element").
std::string struct_with(std::string_view name, size_t fields);

inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

// How an integer converts: the first of these that holds it.
enum class IntegerClass { I64, U64, I128, U128 };
// Fails with "integer number overflowed" when no class holds it.
Result<IntegerClass> classify(const Integer& i);
// Fails with "floating-point number overflowed".
Result<void> check_float(const Float& f);

// Walks a value of an unknown key, converting its numbers.
Result<void> skip(const Value& v);

// Sets the span of an error that has none yet.
inline Error&& with_span(Error&& e, Span span) {
    if (!e.span) e.span = span;
    return std::move(e);
}
inline Error&& with_key(Error&& e, std::string_view key) {
    e.keys.insert(e.keys.begin(), std::string(key));
    return std::move(e);
}

// ---------------------------------------------------------------- codecs

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static Result<std::string> read(const Value& v);
};
template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static Result<bool> read(const Value& v);
};
template <>
struct Codec<uint64_t> {
    static constexpr std::string_view expected = "usize";
    static Result<uint64_t> read(const Value& v);
};

// Hex digits of exactly twice the byte count ("Odd number of digits",
// "Invalid string length", "Invalid character 'g' at position 4").
Result<void> read_hex(const Value& v, std::span<uint8_t> out);
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
    static constexpr std::string_view expected = "a hex string or byte buffer";
    static Result<std::array<uint8_t, N>> read(const Value& v) {
        std::array<uint8_t, N> out{};
        if (auto ok = read_hex(v, out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

template <>
struct Codec<Hash> {
    static constexpr std::string_view expected = "a hex string or byte buffer";
    static Result<Hash> read(const Value& v) {
        Hash out;
        if (auto ok = read_hex(v, out.bytes); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(const Value& v) {
        auto r = Codec<T>::read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};

// Integers of a value met by a reader that refuses them, with the ladder's
// failures first.
Error refuse(const Value& v, std::string_view expected);

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& v) {
        const Array* a = v.array();
        if (!a) return std::unexpected(with_span(refuse(v, "a sequence"), v.span));
        std::vector<T> out;
        out.reserve(a->size());
        for (const Value& item : *a) {
            auto r = Codec<T>::read(item);
            if (!r) return std::unexpected(with_span(std::move(r.error()), item.span));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
    static Result<std::map<std::string, T, Compare>> read(const Value& v) {
        std::map<std::string, T, Compare> out;
        if (v.kind() == Kind::Datetime) {
            // Offered as a table of the one private key.
            Value text(std::get<Datetime>(v.data).text, v.span);
            auto r = Codec<T>::read(text);
            if (!r) return std::unexpected(with_key(with_span(std::move(r.error()), v.span), kDatetimeKey));
            out.emplace(std::string(kDatetimeKey), std::move(*r));
            return out;
        }
        const Table* t = v.table();
        if (!t) return std::unexpected(with_span(refuse(v, "a map"), v.span));
        for (const auto& [key, item] : *t) {
            auto r = Codec<T>::read(item);
            if (!r) return std::unexpected(with_key(with_span(std::move(r.error()), item.span), key));
            out.emplace_hint(out.end(), key, std::move(*r));
        }
        return out;
    }
};

// ---------------------------------------------------------------- records

enum class Presence : uint8_t { Optional, Required, Defaulted };

// One field of a record, its member reached through type-erased thunks.
struct FieldInfo {
    std::string_view key;
    std::string_view older;  // empty: none
    Presence presence;
    Result<void> (*read)(const Value&, void* record);
    void (*write)(const void* record, void* table);
};

struct RecordInfo {
    std::string_view name;
    std::span<const FieldInfo> fields;
};

// Reads a record from any value: a table, an array (by position), a
// datetime (no field given); `out` holds a default-constructed record.
Result<void> read_record(const Value& v, const RecordInfo& info, void* out);

template <class T>
concept Record = requires { { T::toml_record() } -> std::same_as<const RecordInfo&>; };

template <Record T>
struct Codec<T> {
    static Result<T> read(const Value& v) {
        T out{};
        if (auto ok = read_record(v, T::toml_record(), &out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
    using Class = C;
    using Type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member>
Result<void> read_member(const Value& v, void* record) {
    using Traits = MemberTraits<decltype(Member)>;
    auto r = Codec<typename Traits::Type>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    static_cast<typename Traits::Class*>(record)->*Member = std::move(*r);
    return {};
}

// Reads the whole text as one record (the document's root table).
Result<void> record_from_text(std::string_view text, const RecordInfo& info, void* out);
template <Record T>
Result<T> from_text(std::string_view text) {
    T out{};
    if (auto ok = record_from_text(text, T::toml_record(), &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

}  // namespace varn_base::toml
