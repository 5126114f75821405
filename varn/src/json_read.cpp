// Reading interface records back from JSON text or from a buffered value.
//
// Both sources sit behind one small cursor interface (`Source`), so the
// record, list, enumeration and metadata readers are written once. Scalars
// are taken whole as a `JsonValue` and converted; containers are walked in
// place, so from text a record is read straight from the bytes.
#include "varn/json_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "varn/json.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/text.hpp"

namespace varn {

namespace {

using Err = JsonReadError;
template <class T>
using R = std::expected<T, Err>;

using varn_base::kAddressExpectation;
constexpr std::string_view kHexExpectation = "a hex string or byte buffer";
constexpr std::string_view kMetadataExpectation = "adjacently tagged enum VarnMetadata";

// ---------------------------------------------------------------- value descriptions

// A string as a debug form shows it: quoted, with quotes, backslashes and
// control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string float_text(double d) {
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
    return fmt::format("{}", d);
}

// What was found, as the type failures name it.
std::string describe(const JsonValue& v) {
    struct Visit {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(JsonValue::Negative n) const { return fmt::format("integer `{}`", n.value); }
        std::string operator()(double d) const { return fmt::format("floating point `{}`", float_text(d)); }
        std::string operator()(const std::string& s) const { return "string " + varn::quoted(s); }
        std::string operator()(const JsonValue::Array&) const { return "sequence"; }
        std::string operator()(const JsonValue::Object&) const { return "map"; }
    };
    return std::visit(Visit{}, v.data);
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const JsonValue& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
std::string elements(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// ---------------------------------------------------------------- sources

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

class Source {
public:
    virtual ~Source() = default;
    // The kind of the current value.
    virtual R<Kind> peek() = 0;
    virtual R<void> begin_object() = 0;
    // The next member's key, the member's value becoming current; none when
    // the object has ended.
    virtual R<std::optional<std::string>> next_key() = 0;
    virtual R<void> begin_array() = 0;
    // Whether another element follows (it becomes current).
    virtual R<bool> next_element() = 0;
    // A fixed-length array form read `n` elements: it must end here.
    virtual R<void> end_array(size_t n) = 0;
    // The current value, whole.
    virtual R<JsonValue> take() = 0;
    virtual R<void> skip() = 0;
    virtual Err error(std::string message) = 0;
    virtual bool buffered() const = 0;
};

class TextSource final : public Source {
public:
    explicit TextSource(JsonReader& in) : in_(in) {}

    R<Kind> peek() override {
        const int c = in_.peek_non_ws();
        switch (c) {
            case -1: return std::unexpected(in_.error("EOF while parsing a value"));
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't':
            case 'f': return Kind::Bool;
            case 'n': return Kind::Null;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
                return std::unexpected(in_.error("expected value"));
        }
    }
    R<void> begin_object() override { return open('{'); }
    R<void> begin_array() override { return open('['); }

    R<std::optional<std::string>> next_key() override {
        auto more = next_member('}', "EOF while parsing an object", "expected `,` or `}`");
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<std::string>{};
        const int c = in_.peek_non_ws();
        if (c != '"') return std::unexpected(in_.error(c == -1 ? "EOF while parsing an object" : "key must be a string"));
        auto key = in_.read_value();
        if (!key) return std::unexpected(std::move(key.error()));
        const int colon = in_.peek_non_ws();
        if (colon != ':') return std::unexpected(in_.error(colon == -1 ? "EOF while parsing an object" : "expected `:`"));
        ++in_.pos;
        return std::optional<std::string>(std::move(std::get<std::string>(key->data)));
    }
    R<bool> next_element() override { return next_member(']', "EOF while parsing a list", "expected `,` or `]`"); }

    R<void> end_array(size_t) override {
        const int c = in_.peek_non_ws();
        if (c == ']') {
            close();
            return {};
        }
        if (c == -1) return std::unexpected(in_.error("EOF while parsing a list"));
        if (c == ',') {
            ++in_.pos;
            if (in_.peek_non_ws() == ']') return std::unexpected(in_.error("trailing comma"));
        }
        return std::unexpected(in_.error("trailing characters"));
    }
    R<JsonValue> take() override { return in_.read_value(); }
    R<void> skip() override {
        auto v = in_.read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
    }
    Err error(std::string message) override { return in_.error(std::move(message)); }
    bool buffered() const override { return false; }

private:
    R<void> open(char c) {
        (void)in_.peek_non_ws();
        if (--in_.depth_left < 0) return std::unexpected(in_.error("recursion limit exceeded"));
        ++in_.pos;  // the caller has seen `c`
        (void)c;
        first_.push_back(true);
        return {};
    }
    void close() {
        ++in_.pos;
        ++in_.depth_left;
        first_.pop_back();
    }
    // Steps over the separator; false (and the container closed) at its end.
    R<bool> next_member(char closing, const char* eof, const char* expected) {
        int c = in_.peek_non_ws();
        if (first_.back()) {
            first_.back() = false;
        } else if (c == ',') {
            ++in_.pos;
            c = in_.peek_non_ws();
            if (c == closing) return std::unexpected(in_.error("trailing comma"));
            return true;
        } else if (c != closing) {
            return std::unexpected(in_.error(c == -1 ? eof : expected));
        }
        if (c == closing) {
            close();
            return false;
        }
        if (c == -1) return std::unexpected(in_.error(eof));
        return true;
    }

    JsonReader& in_;
    std::vector<bool> first_;
};

class ValueSource final : public Source {
public:
    explicit ValueSource(JsonValue root) : root_(std::move(root)), cur_(&root_) {}

    R<Kind> peek() override {
        if (!cur_) return std::unexpected(error("EOF while parsing a value"));
        switch (cur_->data.index()) {
            case 0: return Kind::Null;
            case 1: return Kind::Bool;
            case 2:
            case 3:
            case 4: return Kind::Number;
            case 5: return Kind::String;
            case 6: return Kind::Array;
            default: return Kind::Object;
        }
    }
    R<void> begin_object() override { return open(); }
    R<void> begin_array() override { return open(); }
    R<std::optional<std::string>> next_key() override {
        auto& frame = stack_.back();
        auto& members = std::get<JsonValue::Object>(frame.container->data);
        if (frame.next == members.size()) {
            stack_.pop_back();
            return std::optional<std::string>{};
        }
        auto& member = members[frame.next++];
        cur_ = &member.second;
        return std::optional<std::string>(std::move(member.first));
    }
    R<bool> next_element() override {
        auto& frame = stack_.back();
        auto& items = std::get<JsonValue::Array>(frame.container->data);
        if (frame.next == items.size()) {
            stack_.pop_back();
            return false;
        }
        cur_ = &items[frame.next++];
        return true;
    }
    R<void> end_array(size_t n) override {
        const size_t total = std::get<JsonValue::Array>(stack_.back().container->data).size();
        stack_.pop_back();
        if (total > n) return std::unexpected(error(fmt::format("invalid length {}, expected {} in sequence", total, elements(n))));
        return {};
    }
    R<JsonValue> take() override {
        JsonValue v = std::move(*cur_);
        cur_ = nullptr;
        return v;
    }
    R<void> skip() override {
        cur_ = nullptr;
        return {};
    }
    Err error(std::string message) override { return Err{std::move(message)}; }
    bool buffered() const override { return true; }

private:
    struct Frame {
        JsonValue* container;
        size_t next;
    };
    R<void> open() {
        stack_.push_back({cur_, 0});
        cur_ = nullptr;
        return {};
    }

    JsonValue root_;
    JsonValue* cur_;
    std::vector<Frame> stack_;
};

// ---------------------------------------------------------------- scalars

template <class T>
R<T> fail(Source& src, std::string message) {
    return std::unexpected(src.error(std::move(message)));
}

template <class T>
R<T> integer(Source& src, std::string_view name) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    if (const auto* u = std::get_if<uint64_t>(&v->data)) {
        if (*u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
        return fail<T>(src, invalid_value(*v, name));
    }
    if (const auto* n = std::get_if<JsonValue::Negative>(&v->data)) {
        if constexpr (std::is_signed_v<T>) {
            if (n->value >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n->value);
        }
        return fail<T>(src, invalid_value(*v, name));
    }
    return fail<T>(src, invalid_type(*v, name));
}

R<uint8_t> boolean(Source& src) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    if (const auto* b = std::get_if<bool>(&v->data)) return static_cast<uint8_t>(*b ? 1 : 0);
    return fail<uint8_t>(src, invalid_type(*v, "a boolean"));
}

R<std::string> text(Source& src) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto* s = std::get_if<std::string>(&v->data)) return std::move(*s);
    return fail<std::string>(src, invalid_type(*v, "a string"));
}

// Exactly out.size() bytes as hex digits of either case: an odd count fails
// with "Odd number of digits", another count with "Invalid string length",
// a stray character with "Invalid character 'x' at position n".
std::optional<std::string> decode_hex_field(std::string_view digits, std::span<uint8_t> out) {
    if (digits.size() % 2 != 0) return varn_base::HexError{varn_base::HexError::Kind::OddLength}.to_string();
    auto r = varn_base::decode_hex_exact(digits, out);
    if (!r) return r.error().to_string();
    return std::nullopt;
}

R<void> hex_bytes(Source& src, std::span<uint8_t> out) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    const auto* s = std::get_if<std::string>(&v->data);
    if (!s) return fail<void>(src, invalid_type(*v, kHexExpectation));
    if (auto bad = decode_hex_field(*s, out)) return fail<void>(src, std::move(*bad));
    return {};
}

R<varn_base::Address> address(Source& src) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    const auto* s = std::get_if<std::string>(&v->data);
    if (!s) return fail<varn_base::Address>(src, invalid_type(*v, kAddressExpectation));
    auto refuse = [&](const std::string& why) {
        return fail<varn_base::Address>(src, invalid_value(*v, fmt::format("{}, {}", kAddressExpectation, why)));
    };
    const std::string_view all = *s;
    const size_t dash = all.find('-');
    const std::string_view hash_part = all.substr(0, dash);
    std::optional<std::string_view> context_part;
    if (dash != std::string_view::npos) {
        context_part = all.substr(dash + 1);
        if (context_part->find('-') != std::string_view::npos) return refuse("Invalid string length");
    }
    varn_base::Address a;
    if (hash_part.size() != 64) return refuse("Invalid string length");
    if (auto r = varn_base::decode_hex_exact(hash_part, a.hash.bytes); !r) return refuse(r.error().to_string());
    if (context_part) {
        if (context_part->size() != 32) return refuse("Invalid string length");
        if (auto r = varn_base::decode_hex_exact(*context_part, a.context.bytes); !r) return refuse(r.error().to_string());
    }
    return a;
}

// ---------------------------------------------------------------- enumerations

R<uint32_t> unit_enum(Source& src, const EnumInfo& info) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    auto named = [&](std::string_view name) -> R<uint32_t> {
        auto code = enum_code_from_name(info, name);
        if (!code) return fail<uint32_t>(src, std::move(code.error().message));
        return *code;
    };
    if (const auto* s = std::get_if<std::string>(&v->data)) return named(*s);
    if (const auto* members = std::get_if<JsonValue::Object>(&v->data)) {
        if (members->size() != 1) return fail<uint32_t>(src, invalid_value(*v, "map with a single key"));
        const JsonValue& content = members->front().second;
        const auto* inner = std::get_if<JsonValue::Object>(&content.data);
        const bool unit = std::holds_alternative<std::monostate>(content.data) ||
                          (src.buffered() && inner != nullptr && inner->empty());
        auto code = named(members->front().first);
        if (!code) return code;
        if (!unit) return fail<uint32_t>(src, invalid_type(content, "unit"));
        return code;
    }
    return fail<uint32_t>(src, invalid_type(*v, "string or map"));
}

// ---------------------------------------------------------------- metadata

R<VarnMetadataKind> metadata_tag(Source& src) {
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    const auto* s = std::get_if<std::string>(&v->data);
    if (!s) return fail<VarnMetadataKind>(src, invalid_type(*v, "variant identifier"));
    std::string list;
    for (uint32_t k = 0; k <= static_cast<uint32_t>(VarnMetadataKind::String); ++k) {
        const auto name = metadata_kind_name(static_cast<VarnMetadataKind>(k));
        if (name == *s) return static_cast<VarnMetadataKind>(k);
        list += fmt::format("{}`{}`", k ? ", " : "", name);
    }
    return fail<VarnMetadataKind>(src, fmt::format("unknown variant `{}`, expected one of {}", *s, list));
}

constexpr std::string_view kBinaryRefused =
    "not implemented: VarnBinary deserialization. Requires redesign of VarnBinary ownership";

R<VarnMetadata> metadata_data(Source& src, VarnMetadataKind kind) {
    switch (kind) {
        case VarnMetadataKind::Address: {
            auto a = address(src);
            if (!a) return std::unexpected(std::move(a.error()));
            return VarnMetadata::address(*a);
        }
        case VarnMetadataKind::Boolean: {
            auto b = boolean(src);
            if (!b) return std::unexpected(std::move(b.error()));
            return VarnMetadata::boolean(*b);
        }
        case VarnMetadataKind::Binary:
            return fail<VarnMetadata>(src, std::string(kBinaryRefused));
        case VarnMetadataKind::Context: {
            varn_base::AddressContext c;
            if (auto r = hex_bytes(src, c.bytes); !r) return std::unexpected(std::move(r.error()));
            return VarnMetadata::context(c);
        }
        case VarnMetadataKind::Hash: {
            varn_base::Hash h;
            if (auto r = hex_bytes(src, h.bytes); !r) return std::unexpected(std::move(r.error()));
            return VarnMetadata::hash(h);
        }
        case VarnMetadataKind::Numeric: {
            auto n = integer<uint64_t>(src, "u64");
            if (!n) return std::unexpected(std::move(n.error()));
            return VarnMetadata::numeric(*n);
        }
        case VarnMetadataKind::String: {
            auto s = text(src);
            if (!s) return std::unexpected(std::move(s.error()));
            return VarnMetadata::string(std::move(*s));
        }
    }
    return fail<VarnMetadata>(src, "unknown metadata kind");
}

R<VarnMetadata> metadata(Source& src) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Object) {
        if (auto r = src.begin_object(); !r) return std::unexpected(std::move(r.error()));
        std::optional<VarnMetadataKind> tag;
        std::optional<JsonValue> early;  // "data" met before "tagName"
        std::optional<VarnMetadata> value;
        bool has_data = false;
        for (;;) {
            auto key = src.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (**key == "tagName") {
                if (tag) return fail<VarnMetadata>(src, "duplicate field `tagName`");
                auto t = metadata_tag(src);
                if (!t) return std::unexpected(std::move(t.error()));
                tag = *t;
                if (early) {
                    ValueSource held(std::move(*early));
                    early.reset();
                    auto v = metadata_data(held, *tag);
                    if (!v) return fail<VarnMetadata>(src, std::move(v.error().message));
                    value = std::move(*v);
                }
            } else if (**key == "data") {
                if (has_data) return fail<VarnMetadata>(src, "duplicate field `data`");
                has_data = true;
                if (tag) {
                    auto v = metadata_data(src, *tag);
                    if (!v) return std::unexpected(std::move(v.error()));
                    value = std::move(*v);
                } else {
                    auto held = src.take();
                    if (!held) return std::unexpected(std::move(held.error()));
                    early = std::move(*held);
                }
            } else if (auto r = src.skip(); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        if (!tag) return fail<VarnMetadata>(src, "missing field `tagName`");
        if (*tag == VarnMetadataKind::Binary) return fail<VarnMetadata>(src, std::string(kBinaryRefused));
        if (!has_data) return fail<VarnMetadata>(src, "missing field `data`");
        return std::move(*value);
    }
    if (*kind == Kind::Array) {
        if (auto r = src.begin_array(); !r) return std::unexpected(std::move(r.error()));
        auto short_by = [&](size_t i) {
            return fail<VarnMetadata>(src, fmt::format("invalid length {}, expected {}", i, kMetadataExpectation));
        };
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return short_by(0);
        auto tag = metadata_tag(src);
        if (!tag) return std::unexpected(std::move(tag.error()));
        more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return short_by(1);
        auto value = metadata_data(src, *tag);
        if (!value) return value;
        if (auto r = src.end_array(2); !r) return std::unexpected(std::move(r.error()));
        return value;
    }
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    return fail<VarnMetadata>(src, invalid_type(*v, kMetadataExpectation));
}

// ---------------------------------------------------------------- records

R<void> record(Source& src, const RecordInfo& info, void* out);

// Enters the current value, which must be an array; anything else fails as
// an invalid type expecting `expected`.
R<void> open_array(Source& src, std::string_view expected) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Array) {
        auto v = src.take();
        if (!v) return std::unexpected(std::move(v.error()));
        return fail<void>(src, invalid_type(*v, expected));
    }
    return src.begin_array();
}

// An array of any length: `each` reads the current element.
template <class Each>
R<void> sequence(Source& src, Each each) {
    if (auto r = open_array(src, "a sequence"); !r) return r;
    for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto r = each(); !r) return r;
    }
}

// Stores a value read into the field at `at`.
template <class T>
R<void> store_into(R<T> value, void* at) {
    if (!value) return std::unexpected(std::move(value.error()));
    *static_cast<T*>(at) = std::move(*value);
    return {};
}

R<void> typed(Source& src, FieldType type, const void* info, void* at) {
    switch (type) {
        case FieldType::String: return store_into(text(src), at);
        case FieldType::Bool: return store_into(boolean(src), at);
        case FieldType::U8: return store_into(integer<uint8_t>(src, "u8"), at);
        case FieldType::U16: return store_into(integer<uint16_t>(src, "u16"), at);
        case FieldType::U32: return store_into(integer<uint32_t>(src, "u32"), at);
        case FieldType::U64: return store_into(integer<uint64_t>(src, "u64"), at);
        case FieldType::I32: return store_into(integer<int32_t>(src, "i32"), at);
        case FieldType::I64: return store_into(integer<int64_t>(src, "i64"), at);
        case FieldType::Id: return hex_bytes(src, *static_cast<VarnId*>(at));
        case FieldType::Hash: return hex_bytes(src, static_cast<varn_base::Hash*>(at)->bytes);
        case FieldType::Address: return store_into(address(src), at);
        case FieldType::Metadata: return store_into(metadata(src), at);
        case FieldType::Enum: return store_into(unit_enum(src, *static_cast<const EnumInfo*>(info)), at);
        case FieldType::Record:
            return record(src, *static_cast<const RecordInfo*>(info), at);
        case FieldType::HashPair:
        case FieldType::ByteArray16: {
            // Fixed-length arrays.
            const bool pair = type == FieldType::HashPair;
            const size_t n = pair ? 2 : 16;
            const std::string expected = fmt::format("an array of length {}", n);
            if (auto r = open_array(src, expected); !r) return r;
            for (size_t i = 0; i < n; ++i) {
                auto more = src.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return fail<void>(src, fmt::format("invalid length {}, expected {}", i, expected));
                auto r = pair ? typed(src, FieldType::Hash, nullptr, &(*static_cast<std::array<varn_base::Hash, 2>*>(at))[i])
                              : typed(src, FieldType::U8, nullptr, &(*static_cast<std::array<uint8_t, 16>*>(at))[i]);
                if (!r) return r;
            }
            return src.end_array(n);
        }
        case FieldType::Bytes: {
            auto& bytes = *static_cast<std::vector<uint8_t>*>(at);
            return sequence(src, [&] { return typed(src, FieldType::U8, nullptr, &bytes.emplace_back()); });
        }
        case FieldType::None:
        case FieldType::List:
            break;
    }
    return fail<void>(src, "unsupported field type");
}

R<void> field(Source& src, const FieldInfo& f, void* at) {
    if (f.type != FieldType::List) return typed(src, f.type, f.info, at);
    return sequence(src, [&] { return typed(src, f.element, f.info, f.push(at)); });
}

// The field of a key: compared whole and byte for byte; `fields.size()` for
// an unknown key.
size_t identify_field(const RecordInfo& info, std::string_view key) {
    for (size_t i = 0; i < info.fields.size(); ++i)
        if (info.fields[i].key.size() == key.size() && info.fields[i].key == key) return i;
    return info.fields.size();
}

R<void> record(Source& src, const RecordInfo& info, void* out) {
    auto* base = static_cast<std::byte*>(out);
    const size_t n = info.fields.size();
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Object) {
        if (auto r = src.begin_object(); !r) return r;
        std::vector<bool> seen(n, false);
        for (;;) {
            auto key = src.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            const size_t i = identify_field(info, **key);
            if (i == n) {
                if (auto r = src.skip(); !r) return r;
                continue;
            }
            if (seen[i]) return fail<void>(src, fmt::format("duplicate field `{}`", info.fields[i].key));
            seen[i] = true;
            if (auto r = field(src, info.fields[i], base + info.fields[i].offset); !r) return r;
        }
        for (size_t i = 0; i < n; ++i)
            if (!seen[i] && !info.fields[i].defaulted)
                return fail<void>(src, fmt::format("missing field `{}`", info.fields[i].key));
        return {};
    }
    if (*kind == Kind::Array) {
        if (auto r = src.begin_array(); !r) return r;
        for (size_t i = 0; i < n; ++i) {
            auto more = src.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                // A defaulted field may end the array: it and the rest keep
                // their defaults.
                if (info.fields[i].defaulted) return {};
                return fail<void>(src, fmt::format("invalid length {}, expected struct {} with {}", i, info.name, elements(n)));
            }
            if (auto r = field(src, info.fields[i], base + info.fields[i].offset); !r) return r;
        }
        return src.end_array(n);
    }
    auto v = src.take();
    if (!v) return std::unexpected(std::move(v.error()));
    return fail<void>(src, invalid_type(*v, fmt::format("struct {}", info.name)));
}

// ---------------------------------------------------------------- text parsing

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


}  // namespace

std::string JsonReadError::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

JsonReadError JsonReader::error_at(std::string message, size_t at) const {
    uint64_t line = 1, column = 0;
    const size_t end = std::min(at + 1, text_.size());
    for (size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return JsonReadError{std::move(message), line, column};
}

int JsonReader::peek_non_ws() {
    while (pos < text_.size() && is_ws(text_[pos])) ++pos;
    return pos < text_.size() ? static_cast<unsigned char>(text_[pos]) : -1;
}

std::expected<void, JsonReadError> JsonReader::finish() {
    if (peek_non_ws() != -1) return std::unexpected(error("trailing characters"));
    return {};
}

std::expected<JsonValue, JsonReadError> JsonReader::read_value() {
    const int c = peek_non_ws();
    if (c == -1) return std::unexpected(error("EOF while parsing a value"));
    auto literal = [&](std::string_view word, JsonValue v) -> R<JsonValue> {
        for (char w : word) {
            if (pos >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
            if (text_[pos] != w) return std::unexpected(error("expected ident"));
            ++pos;
        }
        return v;
    };
    switch (c) {
        case 'n': return literal("null", JsonValue{});
        case 't': return literal("true", JsonValue(JsonValue::Data(true)));
        case 'f': return literal("false", JsonValue(JsonValue::Data(false)));
        case '"': return read_string();
        case '[': return read_container(false);
        case '{': return read_container(true);
        default:
            break;
    }
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(error("expected value"));
    return read_number();
}

std::expected<JsonValue, JsonReadError> JsonReader::read_string() {
    ++pos;
    std::string out;
    for (;;) {
        if (pos >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char ch = text_[pos];
        if (ch == '"') {
            ++pos;
            break;
        }
        if (static_cast<unsigned char>(ch) < 0x20)
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (ch != '\\') {
            out += ch;
            ++pos;
            continue;
        }
        if (++pos >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto four = [&]() -> R<uint32_t> {
                    uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                        const int d = hex_digit(text_[pos]);
                        if (d < 0) return std::unexpected(error("invalid escape"));
                        v = v * 16 + static_cast<uint32_t>(d);
                        ++pos;
                    }
                    return v;
                };
                auto cp = four();
                if (!cp) return std::unexpected(std::move(cp.error()));
                uint32_t code = *cp;
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (pos + 1 >= text_.size() || text_[pos] != '\\' || text_[pos + 1] != 'u')
                        return std::unexpected(error("unexpected end of hex escape"));
                    pos += 2;
                    auto low = four();
                    if (!low) return std::unexpected(std::move(low.error()));
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                }
                varn_base::append_utf8(out, code);
                break;
            }
            default:
                return std::unexpected(error_at("invalid escape", pos - 1));
        }
    }
    if (!check_utf8(out)) return std::unexpected(error("invalid unicode code point"));
    return JsonValue(JsonValue::Data(std::move(out)));
}

std::expected<JsonValue, JsonReadError> JsonReader::read_container(bool object) {
    if (--depth_left < 0) return std::unexpected(error("recursion limit exceeded"));
    ++pos;
    JsonValue::Array items;
    JsonValue::Object members;
    const char closing = object ? '}' : ']';
    const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
    bool first = true;
    for (;;) {
        int n = peek_non_ws();
        if (n == -1) return std::unexpected(error(eof));
        if (n == closing) {
            ++pos;
            break;
        }
        if (!first) {
            if (n != ',') return std::unexpected(error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
            ++pos;
            n = peek_non_ws();
            if (n == closing) return std::unexpected(error("trailing comma"));
            if (n == -1) return std::unexpected(error(eof));
        }
        first = false;
        if (object) {
            if (n != '"') return std::unexpected(error("key must be a string"));
            auto key = read_value();
            if (!key) return key;
            const int colon = peek_non_ws();
            if (colon != ':') return std::unexpected(error(colon == -1 ? eof : "expected `:`"));
            ++pos;
            auto v = read_value();
            if (!v) return v;
            members.emplace_back(std::move(std::get<std::string>(key->data)), std::move(*v));
        } else {
            auto v = read_value();
            if (!v) return v;
            items.push_back(std::move(*v));
        }
    }
    ++depth_left;
    if (object) return JsonValue(JsonValue::Data(std::move(members)));
    return JsonValue(JsonValue::Data(std::move(items)));
}

std::expected<JsonValue, JsonReadError> JsonReader::read_number() {
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const size_t start = pos;
    auto digit_at = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    const bool negative = text_[pos] == '-';
    if (negative) ++pos;
    if (!digit_at(pos)) return std::unexpected(error(pos >= text_.size() ? "EOF while parsing a value" : "invalid number"));
    if (text_[pos] == '0') {
        ++pos;
        if (digit_at(pos)) return std::unexpected(error("invalid number"));
    } else {
        while (digit_at(pos)) ++pos;
    }
    const size_t int_end = pos;
    bool fraction = false;
    if (pos < text_.size() && text_[pos] == '.') {
        fraction = true;
        ++pos;
        if (!digit_at(pos)) return std::unexpected(error(pos >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        while (digit_at(pos)) ++pos;
    }
    if (pos < text_.size() && (text_[pos] == 'e' || text_[pos] == 'E')) {
        fraction = true;
        ++pos;
        if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
        if (!digit_at(pos)) return std::unexpected(error(pos >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        while (digit_at(pos)) ++pos;
    }
    const std::string number(text_.substr(start, pos - start));
    if (!fraction) {
        // An integer that fits stays exact; a larger one reads as a float.
        const std::string_view digits = text_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
        uint64_t u = 0;
        bool fits = true;
        for (char d : digits) {
            const uint64_t v = static_cast<uint64_t>(d - '0');
            if (u > (std::numeric_limits<uint64_t>::max() - v) / 10) {
                fits = false;
                break;
            }
            u = u * 10 + v;
        }
        if (fits && !negative) return JsonValue(JsonValue::Data(u));
        if (fits && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            if (u == 0) return JsonValue(JsonValue::Data(uint64_t{0}));
            return JsonValue(JsonValue::Data(JsonValue::Negative{static_cast<int64_t>(0 - u)}));
        }
    }
    const double d = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(d)) return std::unexpected(error_at("number out of range", start));
    return JsonValue(JsonValue::Data(d));
}

// ---------------------------------------------------------------- entry points

std::expected<void, JsonReadError> read_record(JsonReader& in, const RecordInfo& info, void* out) {
    TextSource src(in);
    return record(src, info, out);
}

std::expected<void, JsonReadError> read_buffered_record(JsonValue value, const RecordInfo& info, void* out) {
    ValueSource src(std::move(value));
    return record(src, info, out);
}

std::expected<VarnMetadata, JsonReadError> read_metadata(JsonReader& in) {
    TextSource src(in);
    return metadata(src);
}

std::expected<VarnMetadata, JsonReadError> read_buffered_metadata(JsonValue value) {
    ValueSource src(std::move(value));
    return metadata(src);
}

std::expected<VarnMetadata, JsonReadError> metadata_from_json(std::string_view text) {
    JsonReader in(text);
    auto m = read_metadata(in);
    if (!m) return m;
    if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error()));
    return m;
}

std::expected<uint32_t, JsonReadError> read_unit_enum(JsonReader& in, const EnumInfo& info) {
    TextSource src(in);
    return unit_enum(src, info);
}

std::expected<uint32_t, JsonReadError> read_buffered_unit_enum(JsonValue value, const EnumInfo& info) {
    ValueSource src(std::move(value));
    return unit_enum(src, info);
}

}  // namespace varn
