#pragma once
// A TOML 1.0 document as a tree of values, each with the byte span of its
// text in the document.
//
// Tables are maps ordered by key bytes; a key repeated within one table is
// refused by the parser. Integers and floats of any size are accepted and
// kept as written: their conversion (and refusal) happens when a value is
// read into a record (toml/read.hpp), so an unconvertible number fails only
// where it is read or skipped. Datetimes keep their text in a normal form.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <variant>
#include <vector>

namespace varn_base::toml {

// A byte range [start, end) of the document.
struct Span {
    size_t start = 0;
    size_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

// A failure of parsing or of reading a record: its message, the keys from
// the document's top level down to the failing value, the span of that
// value and the document text (so that the rendering can show the line).
struct Error {
    std::string message;
    std::vector<std::string> keys;
    std::optional<Span> span;
    std::shared_ptr<const std::string> document;

    explicit Error(std::string m) : message(std::move(m)) {}

    // With a span and the document: "TOML parse error at line L, column C"
    // (both from 1, the column in characters), the line behind a gutter,
    // carets under the span and the message. Otherwise the message and, when
    // there are keys, "in `a.b`".
    std::string to_string() const;
    // The key path joined with dots.
    std::string key_path() const;
    // 1-based line and character column of the span's start; none without a
    // span or document.
    std::optional<std::pair<size_t, size_t>> position() const;
};

template <class T>
using Result = std::expected<T, Error>;

// An integer as written: its sign and magnitude (2^128 and more marks
// `overflow`) and its literal text.
struct Integer {
    bool negative = false;
    bool overflow = false;
    unsigned __int128 magnitude = 0;
    std::string text;
    // The value when it fits in 64 bits signed.
    std::optional<int64_t> as_i64() const;
    friend bool operator==(const Integer& a, const Integer& b) {
        return a.negative == b.negative && a.overflow == b.overflow && a.magnitude == b.magnitude;
    }
};

// A float as written; `overflow` when its text is finite but beyond the
// range of a 64-bit float (`value` then holds the infinity).
struct Float {
    double value = 0;
    bool overflow = false;
    std::string text;
    friend bool operator==(const Float& a, const Float& b) {
        return a.overflow == b.overflow && (a.value == b.value || (a.value != a.value && b.value != b.value));
    }
};

// An offset or local date-time, local date or local time in normal form:
// "T" between date and time, "Z" for UTC, the fraction of a second without
// trailing zeros (at most nine digits).
struct Datetime {
    std::string text;
    friend bool operator==(const Datetime&, const Datetime&) = default;
};

enum class Kind : uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
public:
    using Data = std::variant<std::string, Integer, Float, bool, Datetime, Array, Table>;

    Value() : data(Table{}) {}
    Value(Data d, Span s) : data(std::move(d)), span(s) {}

    Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
    const Table* table() const noexcept { return std::get_if<Table>(&data); }
    const Array* array() const noexcept { return std::get_if<Array>(&data); }
    const std::string* string() const noexcept { return std::get_if<std::string>(&data); }

    Data data;
    Span span;

    // Equal kinds and contents (spans are not compared).
    friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

private:
    friend class Parser;
    // How the parser met this table or array: which definitions may still
    // extend it.
    uint8_t marks_ = 0;
    int32_t dotted_section_ = -1;
};

// A parsed document: its root table and its text.
struct Document {
    Value root;
    std::shared_ptr<const std::string> text;
};

// Parses a whole document. Nesting of arrays and inline tables deeper than
// 128 levels is refused. Errors carry the document text.
Result<Document> parse(std::string_view text);

// Appends `text` as a TOML basic string (double quotes, escapes).
void write_basic_string(std::string& out, std::string_view text);
// A key bare when it is made of [A-Za-z0-9_-] only, else as a basic string.
void write_key(std::string& out, std::string_view key);

}  // namespace varn_base::toml
