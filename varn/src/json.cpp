// The one JSON writer of the interface records: it walks a record's field
// table and streams each value into the output buffer.
#include "varn/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "varn/calls.hpp"
#include "varn/events.hpp"
#include "varn_base/text.hpp"

namespace varn {
namespace {

// Checks the sequence that starts with the non-ASCII byte at text[i]. Returns
// its length, or 0 with `error` set. The lengths reported for a bad sequence
// follow the usual decoder rule: the bytes up to the first one that cannot
// continue a valid sequence.
size_t utf8_sequence(std::string_view text, size_t i, JsonError& error) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    const uint8_t first = p[i];
    auto invalid = [&](size_t len) {
        error.message = fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
        return size_t{0};
    };
    auto incomplete = [&] {
        error.message = fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return size_t{0};
    };
    auto cont = [&](size_t k) { return (p[i + k] & 0xC0) == 0x80; };
    size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return invalid(1);

    if (i + 1 >= n) return incomplete();
    const uint8_t second = p[i + 1];
    if (width == 2) return cont(1) ? 2 : invalid(1);
    bool second_ok = false;
    if (width == 3) {
        second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                    (first >= 0xEE && second >= 0x80 && second <= 0xBF);
    } else {
        second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return invalid(1);
    if (i + 2 >= n) return incomplete();
    if (!cont(2)) return invalid(2);
    if (width == 3) return 3;
    if (i + 3 >= n) return incomplete();
    if (!cont(3)) return invalid(3);
    return 4;
}

// 0: written as is; 1: escaped; 2: start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

void append_escape(std::string& out, uint8_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
            out.append(u, 6);
        }
    }
}

void append_hex(std::string& out, const uint8_t* bytes, size_t n) {
    const size_t at = out.size();
    out.resize(at + 2 * n);
    char* d = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        d[2 * i] = kHexDigits[bytes[i] >> 4];
        d[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
}

template <class T>
void append_number(std::string& out, T value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_byte_array(std::string& out, const uint8_t* bytes, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        append_number(out, bytes[i]);
    }
    out += ']';
}

void append_quoted_hex(std::string& out, const uint8_t* bytes, size_t n) {
    out += '"';
    append_hex(out, bytes, n);
    out += '"';
}

void append_address(std::string& out, const varn_base::Address& a) {
    out += '"';
    append_hex(out, a.hash.bytes.data(), a.hash.bytes.size());
    out += '-';
    append_hex(out, a.context.bytes.data(), a.context.bytes.size());
    out += '"';
}

void append_enum(std::string& out, const EnumInfo& info, uint32_t code) {
    if (code < info.names.size()) {
        out += '"';
        out += info.names[code];
        out += '"';
    } else if (info.other >= 0) {
        out += '"';
        out += info.names[static_cast<size_t>(info.other)];
        out += '"';
    } else {
        append_number(out, code);
    }
}

class Writer {
public:
    Writer(std::string& out, KeyOrder order) : out_(out), order_(order) {}

    std::expected<void, JsonError> record(const RecordInfo& info, const char* base) {
        out_ += '{';
        const size_t count = info.fields.size();
        for (size_t k = 0; k < count; ++k) {
            const FieldInfo& f = info.fields[order_ == KeyOrder::Sorted ? info.key_order[k] : k];
            if (k) out_ += ',';
            out_ += '"';
            out_ += f.key;
            out_ += "\":";
            auto r = f.type == FieldType::List ? list(f, base + f.offset) : value(f.type, f.info, base + f.offset);
            if (!r) return r;
        }
        out_ += '}';
        return {};
    }

private:
    std::expected<void, JsonError> list(const FieldInfo& f, const char* field) {
        const ListView v = f.list(field);
        out_ += '[';
        const auto* p = static_cast<const char*>(v.data);
        for (size_t i = 0; i < v.size; ++i) {
            if (i) out_ += ',';
            auto r = value(f.element, f.info, p + i * v.stride);
            if (!r) return r;
        }
        out_ += ']';
        return {};
    }

    std::expected<void, JsonError> value(FieldType type, const void* info, const char* p) {
        switch (type) {
            case FieldType::String: return append_json_string(out_, *reinterpret_cast<const std::string*>(p));
            case FieldType::Bool: out_ += *reinterpret_cast<const uint8_t*>(p) ? "true" : "false"; break;
            case FieldType::U8: append_number(out_, *reinterpret_cast<const uint8_t*>(p)); break;
            case FieldType::U16: append_number(out_, *reinterpret_cast<const uint16_t*>(p)); break;
            case FieldType::U32: append_number(out_, *reinterpret_cast<const uint32_t*>(p)); break;
            case FieldType::U64: append_number(out_, *reinterpret_cast<const uint64_t*>(p)); break;
            case FieldType::I32: append_number(out_, *reinterpret_cast<const int32_t*>(p)); break;
            case FieldType::I64: append_number(out_, *reinterpret_cast<const int64_t*>(p)); break;
            case FieldType::Id: append_quoted_hex(out_, reinterpret_cast<const uint8_t*>(p), 16); break;
            case FieldType::Hash: append_quoted_hex(out_, reinterpret_cast<const varn_base::Hash*>(p)->bytes.data(), 32); break;
            case FieldType::HashPair: {
                const auto& pair = *reinterpret_cast<const std::array<varn_base::Hash, 2>*>(p);
                out_ += '[';
                append_quoted_hex(out_, pair[0].bytes.data(), 32);
                out_ += ',';
                append_quoted_hex(out_, pair[1].bytes.data(), 32);
                out_ += ']';
                break;
            }
            case FieldType::Address: append_address(out_, *reinterpret_cast<const varn_base::Address*>(p)); break;
            case FieldType::Bytes: {
                const auto& v = *reinterpret_cast<const std::vector<uint8_t>*>(p);
                append_byte_array(out_, v.data(), v.size());
                break;
            }
            case FieldType::ByteArray16: append_byte_array(out_, reinterpret_cast<const uint8_t*>(p), 16); break;
            case FieldType::Metadata: return metadata(*reinterpret_cast<const VarnMetadata*>(p));
            case FieldType::Enum:
                append_enum(out_, *static_cast<const EnumInfo*>(info), *reinterpret_cast<const uint32_t*>(p));
                break;
            case FieldType::Record: return record(*static_cast<const RecordInfo*>(info), p);
            case FieldType::List:
            case FieldType::None: break;  // lists are written by list(); None never occurs
        }
        return {};
    }

    std::expected<void, JsonError> metadata(const VarnMetadata& m) {
        // Keys in byte order put "data" first; declared order puts "tagName" first.
        const bool sorted = order_ == KeyOrder::Sorted;
        auto tag = [&] {
            out_ += "\"tagName\":\"";
            out_ += metadata_kind_name(m.kind());
            out_ += '"';
        };
        out_ += '{';
        if (!sorted) {
            tag();
            out_ += ',';
        }
        out_ += "\"data\":";
        std::expected<void, JsonError> r;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, varn_base::Address>) append_address(out_, v);
                else if constexpr (std::is_same_v<T, uint8_t>) out_ += v ? "true" : "false";
                else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) append_byte_array(out_, v.data(), v.size());
                else if constexpr (std::is_same_v<T, varn_base::AddressContext>) append_quoted_hex(out_, v.bytes.data(), 16);
                else if constexpr (std::is_same_v<T, varn_base::Hash>) append_quoted_hex(out_, v.bytes.data(), 32);
                else if constexpr (std::is_same_v<T, uint64_t>) append_number(out_, v);
                else r = append_json_string(out_, v);
            },
            m.value());
        if (!r) return r;
        if (sorted) {
            out_ += ',';
            tag();
        }
        out_ += '}';
        return {};
    }

    std::string& out_;
    KeyOrder order_;
};

// Runs `write` and leaves `out` as it was when it fails.
template <class F>
std::expected<void, JsonError> all_or_nothing(std::string& out, F&& write) {
    const size_t at = out.size();
    auto r = write();
    if (!r) out.resize(at);
    return r;
}

}  // namespace

std::string_view metadata_kind_name(VarnMetadataKind kind) noexcept {
    static constexpr std::string_view kNames[] = {"address", "boolean", "binary", "context", "hash", "numeric", "string"};
    return kNames[static_cast<uint32_t>(kind)];
}

std::expected<void, JsonError> check_utf8(std::string_view text) {
    JsonError error;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8_sequence(text, i, error);
        if (len == 0) return std::unexpected(std::move(error));
        i += len;
    }
    return {};
}

std::expected<void, JsonError> append_json_string(std::string& out, std::string_view text) {
    const size_t at = out.size();
    out += '"';
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < n;) {
        const uint8_t cls = kClass[p[i]];
        if (cls == 0) {
            ++i;
            continue;
        }
        if (cls == 1) {
            out.append(text.data() + run, i - run);
            append_escape(out, p[i]);
            run = ++i;
            continue;
        }
        JsonError error;
        const size_t len = utf8_sequence(text, i, error);
        if (len == 0) {
            out.resize(at);
            return std::unexpected(std::move(error));
        }
        i += len;
    }
    out.append(text.data() + run, n - run);
    out += '"';
    return {};
}

std::expected<void, JsonError> append_record_json(std::string& out, const RecordInfo& info, const void* record,
                                                  KeyOrder order) {
    return all_or_nothing(out, [&] { return Writer(out, order).record(info, static_cast<const char*>(record)); });
}

std::expected<void, JsonError> append_data_json(std::string& out, const VarnEvent& event) {
    if (event.data() == nullptr) return std::unexpected(JsonError{"event without payload (moved from)"});
    return append_record_json(out, event.record(), event.data(), KeyOrder::Sorted);
}

std::expected<void, JsonError> append_json(std::string& out, const VarnEvent& event) {
    if (event.data() == nullptr) return std::unexpected(JsonError{"event without payload (moved from)"});
    return all_or_nothing(out, [&]() -> std::expected<void, JsonError> {
        out += "{\"data\":";
        auto r = Writer(out, KeyOrder::Sorted).record(event.record(), static_cast<const char*>(event.data()));
        if (!r) return r;
        out += ",\"tagName\":\"";
        out += event.tag();
        out += "\"}";
        return {};
    });
}

std::expected<void, JsonError> append_json(std::string& out, const VarnCommand& command) {
    if (command.data() == nullptr) return std::unexpected(JsonError{"command without arguments (moved from)"});
    return all_or_nothing(out, [&]() -> std::expected<void, JsonError> {
        out += "{\"";
        out += command.name();
        out += "\":";
        auto r = Writer(out, KeyOrder::Declared).record(command.record(), static_cast<const char*>(command.data()));
        if (!r) return r;
        out += '}';
        return {};
    });
}

std::expected<uint32_t, JsonError> enum_code_from_name(const EnumInfo& info, std::string_view name) {
    for (size_t code = 0; code < info.names.size(); ++code) {
        if (info.names[code] == name) return static_cast<uint32_t>(code);
    }
    std::string message = fmt::format("unknown variant `{}`, expected ", name);
    if (info.names.size() == 1) {
        message += fmt::format("`{}`", info.names[0]);
    } else if (info.names.size() == 2) {
        message += fmt::format("`{}` or `{}`", info.names[0], info.names[1]);
    } else {
        message += "one of ";
        for (size_t code = 0; code < info.names.size(); ++code) {
            if (code) message += ", ";
            message += fmt::format("`{}`", info.names[code]);
        }
    }
    return std::unexpected(JsonError{std::move(message)});
}

std::expected<std::string, JsonError> to_json(const VarnEvent& event) {
    std::string out;
    auto r = append_json(out, event);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<std::string, JsonError> to_json(const VarnCommand& command) {
    std::string out;
    auto r = append_json(out, command);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace varn
