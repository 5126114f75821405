// The debug text of the interface records, driven by the same field tables as
// the JSON writer. The command log line prints argument records this way.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn/command.hpp"
#include "varn/json.hpp"
#include "varn/metadata.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/text.hpp"

namespace varn {
namespace {

void append_value(std::string& out, FieldType type, const void* info, const char* p, FieldNames names);

void append_name(std::string& out, std::string_view key, FieldNames names) {
    if (names == FieldNames::AsKeys) {
        out += key;
        return;
    }
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
}

void append_bytes(std::string& out, const uint8_t* bytes, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

void append_record(std::string& out, const RecordInfo& info, const char* base, FieldNames names) {
    out += info.name;
    if (info.fields.empty()) return;
    out += " { ";
    bool first = true;
    for (const FieldInfo& f : info.fields) {
        if (!first) out += ", ";
        first = false;
        append_name(out, f.key, names);
        out += ": ";
        if (f.type == FieldType::List) {
            const ListView v = f.list(base + f.offset);
            out += '[';
            for (size_t i = 0; i < v.size; ++i) {
                if (i) out += ", ";
                append_value(out, f.element, f.info, static_cast<const char*>(v.data) + i * v.stride, names);
            }
            out += ']';
        } else {
            append_value(out, f.type, f.info, base + f.offset, names);
        }
    }
    out += " }";
}

void append_value(std::string& out, FieldType type, const void* info, const char* p, FieldNames names) {
    switch (type) {
        case FieldType::String: out += varn_base::lossy_utf8(*reinterpret_cast<const std::string*>(p)); break;
        case FieldType::Bool:
        case FieldType::U8: out += std::to_string(*reinterpret_cast<const uint8_t*>(p)); break;
        case FieldType::U16: out += std::to_string(*reinterpret_cast<const uint16_t*>(p)); break;
        case FieldType::U32: out += std::to_string(*reinterpret_cast<const uint32_t*>(p)); break;
        case FieldType::U64: out += std::to_string(*reinterpret_cast<const uint64_t*>(p)); break;
        case FieldType::I32: out += std::to_string(*reinterpret_cast<const int32_t*>(p)); break;
        case FieldType::I64: out += std::to_string(*reinterpret_cast<const int64_t*>(p)); break;
        case FieldType::Id: out += varn_base::encode_hex({reinterpret_cast<const uint8_t*>(p), 16}); break;
        case FieldType::Hash: out += reinterpret_cast<const varn_base::Hash*>(p)->fmt_hex(); break;
        case FieldType::HashPair: {
            const auto& pair = *reinterpret_cast<const std::array<varn_base::Hash, 2>*>(p);
            out += fmt::format("[{}, {}]", pair[0].fmt_hex(), pair[1].fmt_hex());
            break;
        }
        case FieldType::Address: out += reinterpret_cast<const varn_base::Address*>(p)->to_text(); break;
        case FieldType::Bytes: {
            const auto& v = *reinterpret_cast<const std::vector<uint8_t>*>(p);
            append_bytes(out, v.data(), v.size());
            break;
        }
        case FieldType::ByteArray16: append_bytes(out, reinterpret_cast<const uint8_t*>(p), 16); break;
        case FieldType::Metadata: {
            const auto& m = *reinterpret_cast<const VarnMetadata*>(p);
            out += metadata_kind_name(m.kind());
            out += '(';
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, varn_base::Address>) out += v.to_text();
                    else if constexpr (std::is_same_v<T, uint8_t>) out += std::to_string(v);
                    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) append_bytes(out, v.data(), v.size());
                    else if constexpr (std::is_same_v<T, std::string>) out += varn_base::lossy_utf8(v);
                    else if constexpr (std::is_same_v<T, uint64_t>) out += std::to_string(v);
                    else out += v.fmt_hex();
                },
                m.value());
            out += ')';
            break;
        }
        case FieldType::Enum: {
            const auto& e = *static_cast<const EnumInfo*>(info);
            const uint32_t code = *reinterpret_cast<const uint32_t*>(p);
            if (code < e.names.size()) out += e.names[code];
            else if (e.other >= 0) out += e.names[static_cast<size_t>(e.other)];
            else out += std::to_string(code);
            break;
        }
        case FieldType::Record: append_record(out, *static_cast<const RecordInfo*>(info), p, names); break;
        case FieldType::List:
        case FieldType::None: break;
    }
}

}  // namespace

std::string debug_text(const RecordInfo& info, const void* record, FieldNames names) {
    std::string out;
    append_record(out, info, static_cast<const char*>(record), names);
    return out;
}

std::string debug_text(const VarnCommand& command) {
    if (command.data() == nullptr) return std::string(command.record().name);
    return debug_text(command.record(), command.data());
}

}  // namespace varn
