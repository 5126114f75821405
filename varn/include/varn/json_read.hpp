#pragma once
// Reading the interface records back from JSON.
//
// Two sources: JSON text, read straight into the record, and a buffered
// value (`JsonValue`) that was parsed whole first, for instance because an
// adjacently tagged value put its content before its tag. One record reader
// serves every generated record: it walks the record's field table
// (record_info.hpp), so a record gets a reader by being in the schema.
//
// Record rules: an object with the fields' keys in any order (unknown keys
// are skipped, a repeated key fails with "duplicate field `k`", a missing one
// with "missing field `k`", the first in declaration order), or an array of
// the fields in declaration order ("invalid length i, expected struct Name
// with N elements" when it is short). Failures use the wording of the usual
// JSON deserializer ("invalid type: integer `5`, expected a string"); from
// text, " at line L column C" follows.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn/metadata.hpp"
#include "varn/record_info.hpp"

namespace varn {

struct JsonReadError {
    std::string message;
    uint64_t line = 0;  // 0: no position (a buffered value)
    uint64_t column = 0;

    std::string to_string() const;
    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// A whole JSON value held in memory. Object members keep their order and
// repeats, as they stood in the text.
class JsonValue {
public:
    struct Negative {
        int64_t value;
        friend bool operator==(const Negative&, const Negative&) = default;
    };
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;
    // null, boolean, non-negative integer, negative integer, other number,
    // string, array, object.
    using Data = std::variant<std::monostate, bool, uint64_t, Negative, double, std::string, Array, Object>;

    JsonValue() = default;
    explicit JsonValue(Data d) : data(std::move(d)) {}

    Data data;
    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// A JSON text read value by value. Nesting deeper than 128 arrays or
// objects fails with "recursion limit exceeded".
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Parses the next value whole.
    std::expected<JsonValue, JsonReadError> read_value();
    // Fails with "trailing characters" unless only white space is left.
    std::expected<void, JsonReadError> finish();

    // The reader's position, for the source adapters.
    std::string_view text() const noexcept { return text_; }
    size_t pos = 0;
    int depth_left = 128;

    JsonReadError error_at(std::string message, size_t at) const;
    JsonReadError error(std::string message) const { return error_at(std::move(message), pos); }
    // Skips white space; the next byte, or -1 at the end.
    int peek_non_ws();

private:
    std::expected<JsonValue, JsonReadError> read_string();
    std::expected<JsonValue, JsonReadError> read_container(bool object);
    std::expected<JsonValue, JsonReadError> read_number();

    std::string_view text_;
};

// Reads one record of `info` into `out` (a default-constructed record of
// that type).
std::expected<void, JsonReadError> read_record(JsonReader& in, const RecordInfo& info, void* out);
std::expected<void, JsonReadError> read_buffered_record(JsonValue value, const RecordInfo& info, void* out);

template <class Record>
std::expected<Record, JsonReadError> read_record(JsonReader& in) {
    Record r{};
    if (auto ok = read_record(in, describe(r), &r); !ok) return std::unexpected(std::move(ok.error()));
    return r;
}
template <class Record>
std::expected<Record, JsonReadError> read_buffered_record(JsonValue value) {
    Record r{};
    if (auto ok = read_buffered_record(std::move(value), describe(r), &r); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}
// The whole text is one record (white space around it allowed).
template <class Record>
std::expected<Record, JsonReadError> record_from_json(std::string_view text) {
    JsonReader in(text);
    auto r = read_record<Record>(in);
    if (!r) return r;
    if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error()));
    return r;
}

// A metadata value: {"tagName": <kind name>, "data": <value>} with the keys
// in either order, or [<kind name>, <value>]. A "binary" value cannot be
// read back.
std::expected<VarnMetadata, JsonReadError> read_metadata(JsonReader& in);
std::expected<VarnMetadata, JsonReadError> read_buffered_metadata(JsonValue value);
std::expected<VarnMetadata, JsonReadError> metadata_from_json(std::string_view text);

// A value of a name-written enumeration: "name", or {"name": null} (a
// buffered value also takes {"name": {}}). Returns the code.
std::expected<uint32_t, JsonReadError> read_unit_enum(JsonReader& in, const EnumInfo& info);
std::expected<uint32_t, JsonReadError> read_buffered_unit_enum(JsonValue value, const EnumInfo& info);

}  // namespace varn
