#pragma once
// JSON text of the interface records, written straight into a byte buffer.
//
// Events print as {"data":{...},"tagName":"..."} with the keys of every object
// in byte order; calls and the options record print their fields in
// declaration order. Both are compact. Only a text that is not valid UTF-8
// fails a write, with the decoder's message; the buffer is then left as it
// was before the call, so no partial value is ever seen.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "varn/record_info.hpp"

namespace varn {

class VarnEvent;
class VarnCommand;

struct JsonError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class KeyOrder : uint8_t { Sorted, Declared };

// Checks that `text` is UTF-8; the error names the first bad sequence:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::expected<void, JsonError> check_utf8(std::string_view text);

// Appends `text` as a JSON string: `\"` `\\` `\b` `\t` `\n` `\f` `\r`, any other
// byte below 0x20 as \u00xx (lower-case hex); everything else unchanged.
std::expected<void, JsonError> append_json_string(std::string& out, std::string_view text);

std::expected<void, JsonError> append_record_json(std::string& out, const RecordInfo& info, const void* record,
                                                  KeyOrder order);

// {"data":...,"tagName":"..."}
std::expected<void, JsonError> append_json(std::string& out, const VarnEvent& event);
// The payload object alone (what the engine layer logs beside the tag).
std::expected<void, JsonError> append_data_json(std::string& out, const VarnEvent& event);
// {"<Member>":{...}}
std::expected<void, JsonError> append_json(std::string& out, const VarnCommand& command);

std::expected<std::string, JsonError> to_json(const VarnEvent& event);
std::expected<std::string, JsonError> to_json(const VarnCommand& command);

// Any generated record (VarnGlobals, nested records) in the given key order.
template <class Record>
std::expected<std::string, JsonError> record_json(const Record& record, KeyOrder order) {
    std::string out;
    auto r = append_record_json(out, describe(record), &record, order);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// The code of an enumerator's name, compared exactly. Any other text fails
// with "unknown variant `x`, expected one of `a`, `b`, ..." (names in code
// order).
std::expected<uint32_t, JsonError> enum_code_from_name(const EnumInfo& info, std::string_view name);

template <class Enum>
std::expected<Enum, JsonError> enum_from_name(std::string_view name) {
    auto code = enum_code_from_name(describe_enum(Enum{}), name);
    if (!code) return std::unexpected(std::move(code.error()));
    return static_cast<Enum>(*code);
}

// The debug text of a record: `Name { field: value, ... }`, or the name alone
// for a record without fields. Texts print as they are (invalid UTF-8 as
// U+FFFD), flags and numbers in decimal, lists as [a, b].
// With FieldNames::Snake the keys print in snake_case ("revisionLocalNumber"
// as revision_local_number), as the status log line shows an event record.
enum class FieldNames : uint8_t { AsKeys, Snake };
std::string debug_text(const RecordInfo& info, const void* record, FieldNames names = FieldNames::AsKeys);
std::string debug_text(const VarnCommand& command);

}  // namespace varn
