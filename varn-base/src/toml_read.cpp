// Reading records from the value tree, with the refusal texts of a typed
// deserializer ("invalid type: integer `5`, expected a string").
#include <fmt/format.h>

#include <cmath>

#include "varn_base/debug_fmt.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/toml/read.hpp"

namespace varn_base::toml {

namespace {

constexpr unsigned __int128 kOne = 1;

std::string decimal(const Integer& i) {
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    unsigned __int128 m = i.magnitude;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::string out;
    if (i.negative && i.magnitude != 0) out.push_back('-');
    out.append(p, end);
    return out;
}

// A float as refusals print it: always with a decimal point when finite.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

Result<IntegerClass> classify(const Integer& i) {
    if (!i.overflow) {
        const unsigned __int128 m = i.magnitude;
        if (i.negative) {
            if (m <= (kOne << 63)) return IntegerClass::I64;
            if (m <= (kOne << 127)) return IntegerClass::I128;
        } else {
            if (m < (kOne << 63)) return IntegerClass::I64;
            if (m < (kOne << 64)) return IntegerClass::U64;
            if (m < (kOne << 127)) return IntegerClass::I128;
            return IntegerClass::U128;
        }
    }
    return std::unexpected(Error("integer number overflowed"));
}

Result<void> check_float(const Float& f) {
    if (f.overflow) return std::unexpected(Error("floating-point number overflowed"));
    return {};
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::String: return "string " + debug_str(*v.string());
        case Kind::Integer: {
            const auto& i = std::get<Integer>(v.data);
            auto c = classify(i);
            const std::string text = decimal(i);
            if (c && *c == IntegerClass::I128) return fmt::format("integer `{}` as i128", text);
            if (c && *c == IntegerClass::U128) return fmt::format("integer `{}` as u128", text);
            return fmt::format("integer `{}`", text);
        }
        case Kind::Float: return fmt::format("floating point `{}`", float_text(std::get<Float>(v.data).value));
        case Kind::Boolean: return std::get<bool>(v.data) ? "boolean `true`" : "boolean `false`";
        case Kind::Array: return "sequence";
        case Kind::Datetime:
        case Kind::Table: return "map";
    }
    return "map";
}

Error invalid_type(const Value& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
Error invalid_value(const Value& v, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
Error invalid_length(size_t found, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", found, expected));
}
Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
std::string struct_with(std::string_view name, size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Error refuse(const Value& v, std::string_view expected) {
    if (const auto* i = std::get_if<Integer>(&v.data)) {
        if (auto c = classify(*i); !c) return std::move(c.error());
    } else if (const auto* f = std::get_if<Float>(&v.data)) {
        if (auto ok = check_float(*f); !ok) return std::move(ok.error());
    }
    return invalid_type(v, expected);
}

Result<void> skip(const Value& v) {
    switch (v.kind()) {
        case Kind::Integer:
            if (auto c = classify(std::get<Integer>(v.data)); !c) return std::unexpected(with_span(std::move(c.error()), v.span));
            return {};
        case Kind::Float:
            if (auto ok = check_float(std::get<Float>(v.data)); !ok)
                return std::unexpected(with_span(std::move(ok.error()), v.span));
            return {};
        case Kind::Array:
            for (const Value& item : *v.array())
                if (auto ok = skip(item); !ok) return ok;
            return {};
        case Kind::Table:
            for (const auto& [key, item] : *v.table())
                if (auto ok = skip(item); !ok) return std::unexpected(with_key(std::move(ok.error()), key));
            return {};
        default: return {};
    }
}

Result<std::string> Codec<std::string>::read(const Value& v) {
    if (const std::string* s = v.string()) return *s;
    return std::unexpected(with_span(refuse(v, expected), v.span));
}

Result<bool> Codec<bool>::read(const Value& v) {
    if (const bool* b = std::get_if<bool>(&v.data)) return *b;
    return std::unexpected(with_span(refuse(v, expected), v.span));
}

Result<uint64_t> Codec<uint64_t>::read(const Value& v) {
    const auto* i = std::get_if<Integer>(&v.data);
    if (!i) return std::unexpected(with_span(refuse(v, expected), v.span));
    auto c = classify(*i);
    if (!c) return std::unexpected(with_span(std::move(c.error()), v.span));
    if (*c == IntegerClass::I128 || *c == IntegerClass::U128)
        return std::unexpected(with_span(invalid_type(v, expected), v.span));
    if (i->negative && i->magnitude != 0) return std::unexpected(with_span(invalid_value(v, expected), v.span));
    return static_cast<uint64_t>(i->magnitude);
}

Result<void> read_hex(const Value& v, std::span<uint8_t> out) {
    const std::string* s = v.string();
    if (!s) return std::unexpected(with_span(refuse(v, "a hex string or byte buffer"), v.span));
    auto fail = [&](std::string m) { return std::unexpected(with_span(Error(std::move(m)), v.span)); };
    if (s->size() % 2 != 0) return fail("Odd number of digits");
    if (s->size() != out.size() * 2) return fail("Invalid string length");
    if (auto ok = decode_hex_exact(*s, out); !ok) return fail(ok.error().to_string());
    return {};
}

namespace {

Result<void> read_table(const Table& t, Span span, const RecordInfo& info, void* out) {
    const auto fields = info.fields;
    std::vector<bool> seen(fields.size());
    for (const auto& [key, item] : t) {
        size_t idx = fields.size();
        for (size_t i = 0; i < fields.size(); ++i)
            if (key == fields[i].key || (!fields[i].older.empty() && key == fields[i].older)) {
                idx = i;
                break;
            }
        if (idx == fields.size()) {
            if (auto ok = skip(item); !ok) return std::unexpected(with_key(with_span(std::move(ok.error()), item.span), key));
            continue;
        }
        if (seen[idx]) return std::unexpected(with_span(duplicate_field(fields[idx].key), span));
        seen[idx] = true;
        if (auto ok = fields[idx].read(item, out); !ok)
            return std::unexpected(with_key(with_span(std::move(ok.error()), item.span), key));
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].presence == Presence::Required)
            return std::unexpected(with_span(missing_field(fields[i].key), span));
    return {};
}

}  // namespace

Result<void> read_record(const Value& v, const RecordInfo& info, void* out) {
    switch (v.kind()) {
        case Kind::Table: return read_table(*v.table(), v.span, info, out);
        case Kind::Datetime: return read_table(Table{}, v.span, info, out);
        case Kind::Array: {
            const Array& a = *v.array();
            for (size_t i = 0; i < info.fields.size(); ++i) {
                if (i >= a.size()) {
                    if (info.fields[i].presence == Presence::Defaulted) continue;
                    return std::unexpected(
                        with_span(invalid_length(a.size(), struct_with(info.name, info.fields.size())), v.span));
                }
                if (auto ok = info.fields[i].read(a[i], out); !ok)
                    return std::unexpected(with_span(std::move(ok.error()), a[i].span));
            }
            return {};
        }
        default: return std::unexpected(with_span(refuse(v, fmt::format("struct {}", info.name)), v.span));
    }
}

Result<void> record_from_text(std::string_view text, const RecordInfo& info, void* out) {
    auto doc = parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto ok = read_record(doc->root, info, out); !ok) {
        ok.error().document = doc->text;
        return ok;
    }
    return {};
}

}  // namespace varn_base::toml
