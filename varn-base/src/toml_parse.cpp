// The TOML 1.0 parser: one pass over the bytes, building the value tree with
// the spans of every value and checking the table-definition rules as it
// goes (a table is defined once; dotted keys, headers and inline values may
// not reopen each other's tables).
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "varn_base/debug_fmt.hpp"
#include "varn_base/text.hpp"
#include "varn_base/toml/value.hpp"

namespace varn_base::toml {

namespace {

constexpr uint8_t kExplicit = 1;  // defined by a [header] (or an array-of-tables element)
constexpr uint8_t kFrozen = 2;    // an inline table or a static array: closed
constexpr uint8_t kTableArray = 4;  // an array made by [[header]]s
constexpr int kMaxDepth = 128;

bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_token(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }


int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

// Digits with single underscores between them, in the given alphabet.
bool digits_with_underscores(std::string_view s, bool (*digit)(char)) {
    if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!digit(s[i + 1])) return false;
        } else if (!digit(s[i])) {
            return false;
        }
    }
    return true;
}

int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
bool digits_at(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_digit(s[at + i])) return false;
    return true;
}

// A time "HH:MM:SS[.frac]" at the start of `s`; its length and normal form.
std::optional<size_t> parse_time(std::string_view s, std::string& out) {
    if (!digits_at(s, 0, 2) || s.size() < 8 || s[2] != ':' || !digits_at(s, 3, 2) || s[5] != ':' ||
        !digits_at(s, 6, 2))
        return std::nullopt;
    if (two(s, 0) > 23 || two(s, 3) > 59 || two(s, 6) > 59) return std::nullopt;
    out.append(s.substr(0, 8));
    size_t i = 8;
    if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        while (j < s.size() && is_digit(s[j])) ++j;
        if (j == i + 1) return std::nullopt;
        std::string_view frac = s.substr(i + 1, std::min<size_t>(j - i - 1, 9));
        while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
        if (!frac.empty()) {
            out.push_back('.');
            out.append(frac);
        }
        i = j;
    }
    return i;
}

// A date-time, date or time token in normal form; none when invalid.
std::optional<std::string> parse_datetime(std::string_view s) {
    std::string out;
    if (s.size() >= 3 && s[2] == ':') {
        auto n = parse_time(s, out);
        if (!n || *n != s.size()) return std::nullopt;
        return out;
    }
    if (s.size() < 10 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
        !digits_at(s, 8, 2))
        return std::nullopt;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + two(s, 2);
    const int month = two(s, 5);
    const int day = two(s, 8);
    // Year 0 has no calendar date in most consumers; it is refused.
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    out.append(s.substr(0, 10));
    if (s.size() == 10) return out;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    out.push_back('T');
    auto n = parse_time(s.substr(11), out);
    if (!n) return std::nullopt;
    size_t i = 11 + *n;
    if (i == s.size()) return out;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
        out.push_back('Z');
        return out;
    }
    if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && digits_at(s, i + 1, 2) && s[i + 3] == ':' &&
        digits_at(s, i + 4, 2) && two(s, i + 1) <= 23 && two(s, i + 4) <= 59) {
        out.append(s.substr(i));
        return out;
    }
    return std::nullopt;
}

// Magnitude of digits (underscores skipped) in `radix`; overflow past 128 bits.
void accumulate(std::string_view digits, unsigned radix, Integer& out) {
    for (char c : digits) {
        if (c == '_') continue;
        const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        if (__builtin_mul_overflow(out.magnitude, radix, &out.magnitude) ||
            __builtin_add_overflow(out.magnitude, d, &out.magnitude)) {
            out.overflow = true;
            out.magnitude = 0;
            return;
        }
    }
}

bool is_decimal_int(std::string_view s) {
    if (s.empty()) return false;
    if (s == "0") return true;
    return s.front() != '0' && digits_with_underscores(s, is_digit);
}

}  // namespace

std::optional<int64_t> Integer::as_i64() const {
    if (overflow) return std::nullopt;
    if (negative) {
        if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
        return static_cast<int64_t>(-static_cast<__int128>(magnitude));
    }
    if (magnitude > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Value> run() {
        root_.span = Span{0, s_.size()};
        if (auto bad = utf8_error(s_)) return fail("invalid UTF-8", bad->valid_up_to);
        section_ = &root_;
        while (true) {
            skip_ws();
            if (pos_ >= s_.size()) break;
            const char c = s_[pos_];
            if (c == '\n' || c == '\r' || c == '#') {
                if (auto ok = end_of_line(); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            if (c == '[') {
                auto ok = header();
                if (!ok) return std::unexpected(std::move(ok.error()));
            } else {
                auto ok = key_value();
                if (!ok) return std::unexpected(std::move(ok.error()));
            }
            skip_ws();
            if (auto ok = end_of_line(); !ok) return std::unexpected(std::move(ok.error()));
        }
        return std::move(root_);
    }

private:
    using Key = std::vector<std::pair<std::string, Span>>;

    std::unexpected<Error> fail(std::string message, size_t at) const {
        Error e(std::move(message));
        e.span = Span{at, std::min(at + 1, s_.size())};
        return std::unexpected(std::move(e));
    }
    std::unexpected<Error> fail_span(std::string message, Span span) const {
        Error e(std::move(message));
        e.span = span;
        return std::unexpected(std::move(e));
    }

    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }

    // A comment (optional) and then a newline or the end of the text.
    Result<void> end_of_line() {
        if (at('#')) {
            ++pos_;
            while (pos_ < s_.size() && s_[pos_] != '\n') {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') break;
                if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("control character in a comment", pos_);
                ++pos_;
            }
        }
        if (pos_ >= s_.size()) return {};
        if (s_[pos_] == '\n') {
            ++pos_;
            return {};
        }
        if (starts("\r\n")) {
            pos_ += 2;
            return {};
        }
        return fail("expected newline, `#`", pos_);
    }

    // White space, newlines and comments (inside arrays).
    Result<void> skip_ws_lines() {
        while (true) {
            skip_ws();
            if (pos_ >= s_.size()) return {};
            const char c = s_[pos_];
            if (c == '\n' || c == '\r' || c == '#') {
                if (c == '\r' && !starts("\r\n")) return fail("unexpected carriage return", pos_);
                if (auto ok = end_of_line(); !ok) return ok;
                continue;
            }
            return {};
        }
    }

    Result<std::pair<std::string, Span>> simple_key() {
        const size_t start = pos_;
        if (at('"')) {
            auto s = basic_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return std::pair{std::move(*s), Span{start, pos_}};
        }
        if (at('\'')) {
            auto s = literal_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return std::pair{std::move(*s), Span{start, pos_}};
        }
        while (pos_ < s_.size() && is_bare(s_[pos_])) ++pos_;
        if (pos_ == start) return fail("invalid key", pos_);
        return std::pair{std::string(s_.substr(start, pos_ - start)), Span{start, pos_}};
    }

    // A key whose parts open tables below `depth` enclosing ones: each part
    // counts toward the nesting limit, as nested arrays and tables do.
    Result<Key> key(int depth) {
        Key k;
        while (true) {
            if (depth + static_cast<int64_t>(k.size()) >= kMaxDepth) return fail("nesting too deep", pos_);
            auto part = simple_key();
            if (!part) return std::unexpected(std::move(part.error()));
            k.push_back(std::move(*part));
            skip_ws();
            if (!at('.')) return k;
            ++pos_;
            skip_ws();
        }
    }

    static std::string key_text(const Key& k, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            if (i) out.push_back('.');
            write_key(out, k[i].first);
        }
        return out;
    }

    // ---------------------------------------------------------------- strings

    // One escape after the backslash at pos_; appends the character.
    Result<void> escape(std::string& out) {
        const size_t start = pos_;
        ++pos_;
        if (pos_ >= s_.size()) return fail("unterminated escape", start);
        const char c = s_[pos_++];
        switch (c) {
            case 'b': out.push_back('\b'); return {};
            case 't': out.push_back('\t'); return {};
            case 'n': out.push_back('\n'); return {};
            case 'f': out.push_back('\f'); return {};
            case 'r': out.push_back('\r'); return {};
            case '"': out.push_back('"'); return {};
            case '\\': out.push_back('\\'); return {};
            case 'u':
            case 'U': {
                const size_t n = c == 'u' ? 4 : 8;
                if (pos_ + n > s_.size()) return fail("invalid unicode escape", start);
                uint32_t code = 0;
                for (size_t i = 0; i < n; ++i) {
                    const char h = s_[pos_ + i];
                    if (!is_hex(h)) return fail("invalid unicode escape", start);
                    code = code * 16 + (is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                pos_ += n;
                if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                    return fail_span("invalid unicode scalar value", Span{start, pos_});
                append_utf8(out, code);
                return {};
            }
            default: return fail("invalid escape sequence", start);
        }
    }

    static bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

    Result<std::string> basic_string() {
        const size_t start = pos_;
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) return fail("unterminated string", start);
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                if (auto ok = escape(out); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            if (control(c)) return fail(c == '\n' ? "unterminated string" : "control character in a string", pos_);
            // Copy the run up to the next special byte at once.
            size_t end = pos_ + 1;
            while (end < s_.size()) {
                const auto d = static_cast<unsigned char>(s_[end]);
                if (d == '"' || d == '\\' || control(d)) break;
                ++end;
            }
            out.append(s_.substr(pos_, end - pos_));
            pos_ = end;
        }
    }

    Result<std::string> literal_string() {
        const size_t start = pos_;
        ++pos_;
        const size_t begin = pos_;
        while (true) {
            if (pos_ >= s_.size()) return fail("unterminated string", start);
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\'') {
                std::string out(s_.substr(begin, pos_ - begin));
                ++pos_;
                return out;
            }
            if (control(c)) return fail(c == '\n' ? "unterminated string" : "control character in a string", pos_);
            ++pos_;
        }
    }

    // A newline at pos_ (LF or CRLF): its length, else 0.
    size_t newline_here() const {
        if (at('\n')) return 1;
        if (starts("\r\n")) return 2;
        return 0;
    }

    Result<std::string> multiline(bool basic) {
        const size_t start = pos_;
        const std::string_view delim = basic ? "\"\"\"" : "'''";
        pos_ += 3;
        pos_ += newline_here();  // a newline right after the opening is trimmed
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) return fail("unterminated string", start);
            if (starts(delim)) {
                pos_ += 3;
                // Up to two quotes right before the closing delimiter belong to the text.
                for (int i = 0; i < 2 && at(delim[0]); ++i) {
                    out.push_back(delim[0]);
                    ++pos_;
                }
                return out;
            }
            if (size_t nl = newline_here()) {
                out.push_back('\n');
                pos_ += nl;
                continue;
            }
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (basic && c == '\\') {
                // A backslash ending a line trims the white space and newlines after it.
                size_t p = pos_ + 1;
                while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
                if (p < s_.size() && (s_[p] == '\n' || s_.substr(p, 2) == "\r\n")) {
                    pos_ = p;
                    while (pos_ < s_.size()) {
                        if (s_[pos_] == ' ' || s_[pos_] == '\t') {
                            ++pos_;
                        } else if (size_t n = newline_here()) {
                            pos_ += n;
                        } else {
                            break;
                        }
                    }
                    continue;
                }
                if (auto ok = escape(out); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            if (control(c)) return fail("control character in a string", pos_);
            out.push_back(static_cast<char>(c));
            ++pos_;
        }
    }

    // ---------------------------------------------------------------- values

    Result<Value> value(int depth) {
        if (pos_ >= s_.size()) return fail("expected a value", pos_);
        const size_t start = pos_;
        const char c = s_[pos_];
        auto wrap = [&](Result<std::string> r) -> Result<Value> {
            if (!r) return std::unexpected(std::move(r.error()));
            return Value(std::move(*r), Span{start, pos_});
        };
        switch (c) {
            case '"': return wrap(starts("\"\"\"") ? multiline(true) : basic_string());
            case '\'': return wrap(starts("'''") ? multiline(false) : literal_string());
            case '[': return array(depth);
            case '{': return inline_table(depth);
            default: break;
        }
        if (starts("true")) {
            pos_ += 4;
            return Value(true, Span{start, pos_});
        }
        if (starts("false")) {
            pos_ += 5;
            return Value(false, Span{start, pos_});
        }
        if (!is_token(c)) return fail("expected a value", pos_);
        return scalar_token();
    }

    // A number or a date-time: the longest run of token characters (a date
    // followed by a blank and a time takes the time too), checked whole.
    Result<Value> scalar_token() {
        const size_t start = pos_;
        while (pos_ < s_.size() && is_token(s_[pos_])) ++pos_;
        if (pos_ - start == 10 && at(' ') && pos_ + 3 < s_.size() && is_digit(s_[pos_ + 1]) &&
            is_digit(s_[pos_ + 2]) && s_[pos_ + 3] == ':') {
            ++pos_;
            while (pos_ < s_.size() && is_token(s_[pos_])) ++pos_;
        }
        const Span span{start, pos_};
        std::string_view t = s_.substr(start, pos_ - start);
        auto bad = [&] { return fail_span("invalid value", span); };

        if (t.size() >= 8 && (t[2] == ':' || t[4] == '-') && is_digit(t[0])) {
            auto dt = parse_datetime(t);
            if (!dt) return bad();
            return Value(Datetime{std::move(*dt)}, span);
        }
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
            const unsigned radix = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
            auto digit = radix == 16 ? +[](char d) { return is_hex(d); }
                         : radix == 8 ? +[](char d) { return d >= '0' && d <= '7'; }
                                      : +[](char d) { return d == '0' || d == '1'; };
            if (!digits_with_underscores(t.substr(2), digit)) return bad();
            Integer i;
            i.text = std::string(t);
            accumulate(t.substr(2), radix, i);
            return Value(std::move(i), span);
        }
        std::string_view body = t;
        const bool negative = !body.empty() && body[0] == '-';
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
        if (body == "inf" || body == "nan") {
            Float f;
            f.text = std::string(t);
            f.value = body == "inf" ? HUGE_VAL : std::nan("");
            if (negative) f.value = -f.value;
            return Value(std::move(f), span);
        }
        // Decimal integer part, then an optional fraction and exponent.
        size_t i = 0;
        while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
        std::string_view int_part = body.substr(0, i);
        if (!is_decimal_int(int_part)) return bad();
        if (i == body.size()) {
            Integer n;
            n.negative = negative;
            n.text = std::string(t);
            accumulate(int_part, 10, n);
            return Value(std::move(n), span);
        }
        if (body[i] == '.') {
            size_t j = i + 1;
            while (j < body.size() && (is_digit(body[j]) || body[j] == '_')) ++j;
            if (!digits_with_underscores(body.substr(i + 1, j - i - 1), is_digit)) return bad();
            i = j;
        }
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            size_t j = i + 1;
            if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
            const size_t digits = j;
            while (j < body.size() && (is_digit(body[j]) || body[j] == '_')) ++j;
            if (!digits_with_underscores(body.substr(digits, j - digits), is_digit)) return bad();
            i = j;
        }
        if (i != body.size()) return bad();
        std::string clean;
        clean.reserve(body.size());
        for (char ch : body)
            if (ch != '_') clean.push_back(ch);
        Float f;
        f.text = std::string(t);
        auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), f.value);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds towards zero; too large does not fit at all.
            f.value = std::strtod(clean.c_str(), nullptr);
            f.overflow = std::isinf(f.value);
        }
        if (negative) f.value = -f.value;
        return Value(std::move(f), span);
    }

    Result<Value> array(int depth) {
        const size_t start = pos_;
        if (depth >= kMaxDepth) return fail("nesting too deep", pos_);
        ++pos_;
        Array items;
        while (true) {
            if (auto ok = skip_ws_lines(); !ok) return std::unexpected(std::move(ok.error()));
            if (at(']')) break;
            auto v = value(depth + 1);
            if (!v) return v;
            v->marks_ |= kFrozen;
            items.push_back(std::move(*v));
            if (auto ok = skip_ws_lines(); !ok) return std::unexpected(std::move(ok.error()));
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at(']')) break;
            return fail(pos_ >= s_.size() ? "unterminated array" : "expected `,` or `]`", pos_);
        }
        ++pos_;
        Value out(std::move(items), Span{start, pos_});
        out.marks_ |= kFrozen;
        return out;
    }

    Result<Value> inline_table(int depth) {
        const size_t start = pos_;
        if (depth >= kMaxDepth) return fail("nesting too deep", pos_);
        ++pos_;
        Value out(Table{}, Span{start, start});
        skip_ws();
        if (at('}')) {
            ++pos_;
            out.span.end = pos_;
            out.marks_ |= kFrozen;
            return out;
        }
        while (true) {
            const size_t key_start = pos_;
            auto k = key(depth + 1);
            if (!k) return std::unexpected(std::move(k.error()));
            if (!at('=')) return fail("expected `=`", pos_);
            ++pos_;
            skip_ws();
            auto v = value(depth + static_cast<int>(k->size()));
            if (!v) return v;
            Table* nest = &std::get<Table>(out.data);
            for (size_t i = 0; i + 1 < k->size(); ++i) {
                auto [it, fresh] = nest->try_emplace((*k)[i].first, Table{}, (*k)[i].second);
                Value& child = it->second;
                if (!fresh && (child.kind() != Kind::Table || (child.marks_ & kFrozen)))
                    return fail_span("cannot extend the value of key `" + key_text(*k, i + 1) + "`",
                                     Span{key_start, (*k)[i].second.end});
                nest = &std::get<Table>(child.data);
            }
            if (v->kind() == Kind::Table || v->kind() == Kind::Array) v->marks_ |= kFrozen;
            auto [it, fresh] = nest->try_emplace(k->back().first, std::move(*v));
            if (!fresh)
                return fail_span("duplicate key `" + key_text(*k, k->size()) + "`", Span{key_start, k->back().second.end});
            skip_ws();
            if (at('}')) break;
            if (!at(',')) return fail(pos_ >= s_.size() ? "unterminated inline table" : "expected `,` or `}`", pos_);
            ++pos_;
            skip_ws();
        }
        ++pos_;
        out.span.end = pos_;
        out.marks_ |= kFrozen;
        return out;
    }

    // ---------------------------------------------------------------- statements

    Result<void> key_value() {
        const size_t start = pos_;
        auto k = key(section_depth_);
        if (!k) return std::unexpected(std::move(k.error()));
        if (!at('=')) return fail("expected `=`", pos_);
        ++pos_;
        skip_ws();
        auto v = value(section_depth_ + static_cast<int>(k->size()) - 1);
        if (!v) return std::unexpected(std::move(v.error()));
        Table* nest = &std::get<Table>(section_->data);
        for (size_t i = 0; i + 1 < k->size(); ++i) {
            auto [it, fresh] = nest->try_emplace((*k)[i].first, Table{}, (*k)[i].second);
            Value& child = it->second;
            if (fresh) {
                child.dotted_section_ = section_id_;
            } else {
                const bool reopened = (child.marks_ & (kExplicit | kFrozen)) ||
                                      (child.dotted_section_ >= 0 && child.dotted_section_ != section_id_);
                if (child.kind() != Kind::Table || reopened)
                    return fail_span("cannot extend `" + key_text(*k, i + 1) + "` with a dotted key",
                                     Span{start, (*k)[i].second.end});
                child.dotted_section_ = section_id_;
            }
            nest = &std::get<Table>(child.data);
        }
        if (v->kind() == Kind::Table || v->kind() == Kind::Array) v->marks_ |= kFrozen;
        auto [it, fresh] = nest->try_emplace(k->back().first, std::move(*v));
        if (!fresh) return fail_span("duplicate key `" + key_text(*k, k->size()) + "`", Span{start, k->back().second.end});
        return {};
    }

    // Walks the header's key down from the root up to its last part,
    // creating tables and entering the last element of arrays of tables.
    // `depth` receives how many tables and arrays enclose the result.
    Result<Table*> header_parent(const Key& k, size_t start, int& depth) {
        Table* nest = &std::get<Table>(root_.data);
        depth = 0;
        for (size_t i = 0; i + 1 < k.size(); ++i) {
            auto [it, fresh] = nest->try_emplace(k[i].first, Table{}, k[i].second);
            Value* child = &it->second;
            if (!fresh) {
                if (child->marks_ & kFrozen)
                    return fail_span("cannot extend the value of key `" + key_text(k, i + 1) + "`", Span{start, k[i].second.end});
                if (child->kind() == Kind::Array && (child->marks_ & kTableArray)) {
                    child = &std::get<Array>(child->data).back();
                    ++depth;
                } else if (child->kind() != Kind::Table) {
                    return fail_span("key `" + key_text(k, i + 1) + "` is not a table", Span{start, k[i].second.end});
                }
            }
            nest = &std::get<Table>(child->data);
            if (++depth >= kMaxDepth) return fail("nesting too deep", start);
        }
        return nest;
    }

    Result<void> header() {
        const size_t start = pos_;
        const bool list = starts("[[");
        pos_ += list ? 2 : 1;
        skip_ws();
        auto k = key(0);
        if (!k) return std::unexpected(std::move(k.error()));
        if (list ? !starts("]]") : !at(']')) return fail(list ? "expected `]]`" : "expected `]`", pos_);
        pos_ += list ? 2 : 1;
        const Span span{start, pos_};
        ++section_id_;
        int depth = 0;
        auto parent = header_parent(*k, start, depth);
        if (!parent) return std::unexpected(std::move(parent.error()));
        // The section's own table, and for an array of tables the array too.
        depth += list ? 2 : 1;
        if (depth >= kMaxDepth) return fail("nesting too deep", start);
        const std::string name = key_text(*k, k->size());
        auto [it, fresh] = (*parent)->try_emplace(k->back().first);
        Value& v = it->second;
        if (list) {
            if (fresh) {
                v = Value(Array{}, span);
                v.marks_ = kTableArray;
            } else if (v.kind() != Kind::Array || !(v.marks_ & kTableArray)) {
                return fail_span("cannot redefine `" + name + "` as an array of tables", span);
            }
            auto& items = std::get<Array>(v.data);
            items.emplace_back(Table{}, span);
            items.back().marks_ = kExplicit;
            section_ = &items.back();
            section_depth_ = depth;
            return {};
        }
        if (fresh) {
            v = Value(Table{}, span);
        } else if (v.kind() != Kind::Table || (v.marks_ & (kExplicit | kFrozen)) || v.dotted_section_ >= 0) {
            return fail_span("duplicate table `" + name + "`", span);
        } else {
            v.span = span;
        }
        v.marks_ |= kExplicit;
        section_ = &v;
        section_depth_ = depth;
        return {};
    }

    std::string_view s_;
    size_t pos_ = 0;
    Value root_;
    Value* section_ = nullptr;
    int32_t section_id_ = 0;
    int section_depth_ = 0;  // tables and arrays enclosing the current section's keys
};

Result<Document> parse(std::string_view text) {
    auto doc = std::make_shared<const std::string>(text);
    auto root = Parser(*doc).run();
    if (!root) {
        root.error().document = doc;
        return std::unexpected(std::move(root.error()));
    }
    return Document{std::move(*root), std::move(doc)};
}

// ---------------------------------------------------------------- errors and writing helpers

std::string Error::key_path() const {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back('.');
        out += keys[i];
    }
    return out;
}

std::optional<std::pair<size_t, size_t>> Error::position() const {
    if (!span || !document) return std::nullopt;
    const std::string& doc = *document;
    const size_t at = std::min(span->start, doc.size());
    size_t line = 0, line_start = 0;
    for (size_t i = 0; i < at; ++i)
        if (doc[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    size_t column = 0;
    for (size_t i = line_start; i < at; ++i)
        if ((static_cast<unsigned char>(doc[i]) & 0xc0) != 0x80) ++column;
    return std::pair{line + 1, column + 1};
}

std::string Error::to_string() const {
    std::string out;
    if (auto pos = position()) {
        const std::string& doc = *document;
        const auto [line, column] = *pos;
        size_t line_start = 0;
        for (size_t n = 1; n < line; ++n) line_start = doc.find('\n', line_start) + 1;
        size_t line_end = doc.find('\n', line_start);
        if (line_end == std::string::npos) line_end = doc.size();
        std::string_view content(doc.data() + line_start, line_end - line_start);
        const std::string number = std::to_string(line);
        const std::string gutter(number.size() + 1, ' ');
        // The carets reach at most one past the line's end.
        const size_t start = std::min(span->start, doc.size());
        const size_t end = std::min(std::max(span->end, start), line_end + 1);
        size_t carets = 0;
        for (size_t i = start; i < end; ++i)
            if (i >= doc.size() || (static_cast<unsigned char>(doc[i]) & 0xc0) != 0x80) ++carets;
        fmt::format_to(std::back_inserter(out), "TOML parse error at line {}, column {}\n", line, column);
        fmt::format_to(std::back_inserter(out), "{}|\n{} | {}\n{}|{}{}\n", gutter, number, content, gutter,
                       std::string(column, ' '), std::string(std::max<size_t>(carets, 1), '^'));
    }
    out += message;
    out.push_back('\n');
    if (!position() && !keys.empty()) fmt::format_to(std::back_inserter(out), "in `{}`\n", key_path());
    return out;
}

void write_basic_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void write_key(std::string& out, std::string_view key) {
    bool bare = !key.empty();
    for (char c : key) bare = bare && is_bare(c);
    if (bare)
        out += key;
    else
        write_basic_string(out, key);
}

}  // namespace varn_base::toml
