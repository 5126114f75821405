#pragma once
// Writing records as TOML text, fields in declaration order.
//
// A record becomes a tree of items (`ItemTable` keeps insertion order); the
// text then follows fixed rules: in every table the key = value lines come
// first, then its nested tables in the order met, each under a [header] of
// its key path; a table with no lines is written only when it has no nested
// tables either (as a bare header); arrays of tables become [[header]]
// sections, an empty array the line `key = []`; one blank line between
// tables; texts as basic strings; bare keys when [A-Za-z0-9_-]+, else quoted;
// LF line ends; an empty record gives the empty text.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/toml/read.hpp"

namespace varn_base::toml {

struct Item;
using ItemTable = std::vector<std::pair<std::string, Item>>;
using ItemArray = std::vector<Item>;
struct Item {
    std::variant<std::string, bool, uint64_t, int64_t, ItemTable, ItemArray> data;
};

std::string to_text(const ItemTable& root);

template <class T, class = void>
struct Writer;

template <>
struct Writer<std::string> {
    static std::optional<Item> write(const std::string& v) { return Item{v}; }
};
template <>
struct Writer<bool> {
    static std::optional<Item> write(bool v) { return Item{v}; }
};
template <>
struct Writer<uint64_t> {
    static std::optional<Item> write(uint64_t v) { return Item{v}; }
};
template <size_t N>
struct Writer<std::array<uint8_t, N>> {
    static std::optional<Item> write(const std::array<uint8_t, N>& v) { return Item{encode_hex(v)}; }
};
template <>
struct Writer<Hash> {
    static std::optional<Item> write(const Hash& v) { return Item{encode_hex(v.bytes)}; }
};
template <class T>
struct Writer<std::optional<T>> {
    static std::optional<Item> write(const std::optional<T>& v) {
        if (!v) return std::nullopt;
        return Writer<T>::write(*v);
    }
};
template <class T>
struct Writer<std::vector<T>> {
    static std::optional<Item> write(const std::vector<T>& v) {
        ItemArray out;
        out.reserve(v.size());
        for (const T& x : v)
            if (auto item = Writer<T>::write(x)) out.push_back(std::move(*item));
        return Item{std::move(out)};
    }
};
template <class T, class Compare>
struct Writer<std::map<std::string, T, Compare>> {
    static std::optional<Item> write(const std::map<std::string, T, Compare>& v) {
        ItemTable out;
        out.reserve(v.size());
        for (const auto& [k, x] : v)
            if (auto item = Writer<T>::write(x)) out.emplace_back(k, std::move(*item));
        return Item{std::move(out)};
    }
};

ItemTable write_record(const void* record, const RecordInfo& info);

template <Record T>
struct Writer<T> {
    static std::optional<Item> write(const T& v) { return Item{write_record(&v, T::toml_record())}; }
};

template <auto Member>
void write_member(const void* record, void* table) {
    using Traits = MemberTraits<decltype(Member)>;
    const auto& value = static_cast<const typename Traits::Class*>(record)->*Member;
    if (auto item = Writer<typename Traits::Type>::write(value)) {
        // The key is stored by the caller right after (see write_record).
        static_cast<ItemTable*>(table)->emplace_back(std::string(), std::move(*item));
    }
}

// A field: Optional for std::optional members, Required otherwise unless
// `defaulted` (the member's initial value then stands for a missing key).
template <auto Member>
constexpr FieldInfo field(std::string_view key, std::string_view older = {}, bool defaulted = false) {
    using Type = typename MemberTraits<decltype(Member)>::Type;
    const Presence presence = IsOptional<Type>::value ? Presence::Optional
                              : defaulted            ? Presence::Defaulted
                                                     : Presence::Required;
    return FieldInfo{key, older, presence, &read_member<Member>, &write_member<Member>};
}

template <Record T>
std::string to_text(const T& record) {
    return to_text(write_record(&record, T::toml_record()));
}

}  // namespace varn_base::toml
