#include "varn_base/url.hpp"

#include <array>
#include <vector>

#include <fmt/core.h>
#include <unicode/uidna.h>

namespace varn_base::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_val(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == Set::C0) return false;
    if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == Set::Query) return query;
    if (set == Set::SpecialQuery) return query || c == '\'';
    bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == Set::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
           c == '^' || c == '|';
}
void encode_into(std::string& out, std::string_view in, Set set) {
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
}
std::string percent_decode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_val(in[i + 1]) * 16 + hex_val(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// IPv4 -------------------------------------------------------------------

std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_val(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: too big either way
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<uint32_t, ParseError> parse_ipv4(std::string_view s) {
    constexpr ParseError kBad{"invalid IPv4 address"};
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(kBad);
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::unexpected(kBad);
        nums.push_back(*n);
    }
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::unexpected(kBad);
    uint64_t limit = uint64_t{1} << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::unexpected(kBad);
    uint64_t v = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return static_cast<uint32_t>(v);
}

std::string ipv4_text(uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// IPv6 -------------------------------------------------------------------

std::expected<std::array<uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
    constexpr ParseError kBad{"invalid IPv6 address"};
    std::array<uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    if (p < in.size() && in[p] == ':') {
        if (in.size() < 2 || in[1] != ':') return std::unexpected(kBad);
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::unexpected(kBad);
        if (in[p] == ':') {
            if (compress != -1) return std::unexpected(kBad);
            ++p;
            compress = ++piece;
            continue;
        }
        uint32_t value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + static_cast<uint32_t>(hex_val(in[p]));
            ++p;
            ++length;
        }
        if (p < in.size() && in[p] == '.') {
            if (length == 0) return std::unexpected(kBad);
            p -= static_cast<size_t>(length);
            if (piece > 6) return std::unexpected(kBad);
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4)
                        ++p;
                    else
                        return std::unexpected(kBad);
                }
                if (p >= in.size() || !is_digit(in[p])) return std::unexpected(kBad);
                while (p < in.size() && is_digit(in[p])) {
                    int n = in[p] - '0';
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return std::unexpected(kBad);
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return std::unexpected(kBad);
                    ++p;
                }
                a[static_cast<size_t>(piece)] = static_cast<uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::unexpected(kBad);
            break;
        }
        if (p < in.size() && in[p] == ':') {
            ++p;
            if (p >= in.size()) return std::unexpected(kBad);
        } else if (p < in.size()) {
            return std::unexpected(kBad);
        }
        a[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::unexpected(kBad);
    }
    return a;
}

std::string ipv6_text(const std::array<uint16_t, 8>& a) {
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[static_cast<size_t>(i)]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Hosts ------------------------------------------------------------------

std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    bool has_xn = domain.find("xn--") != std::string::npos || domain.find("XN--") != std::string::npos;
    if (ascii && !has_xn) {
        std::string out;
        for (char c : domain) out += lower(c);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::unexpected(ParseError{"invalid international domain name"});
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                  UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0)
        return std::unexpected(ParseError{"invalid international domain name"});
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Host {
    HostKind kind;
    std::string text;
};

std::expected<Host, ParseError> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::unexpected(ParseError{"invalid IPv6 address"});
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::unexpected(a.error());
        return Host{HostKind::Ipv6, ipv6_text(*a)};
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(ParseError{"invalid domain character"});
        std::string out;
        encode_into(out, input, Set::C0);
        return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
    }
    if (input.empty()) return std::unexpected(ParseError{"empty host"});
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(ascii.error());
    if (ascii->empty()) return std::unexpected(ParseError{"empty host"});
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(ParseError{"invalid domain character"});
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        return Host{HostKind::Ipv4, ipv4_text(*v4)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

// Paths ------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) return lower(s[0]) == '.' ? (s[1] == '%' && s[2] == '2' && lower(s[3]) == 'e')
                                                 : (s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '.');
    if (s.size() == 6) return s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' && lower(s[5]) == 'e';
    return false;
}

std::string parse_path(std::string_view in, bool special) {
    std::vector<std::string> segs;
    size_t start = 0;
    if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) start = 1;
    for (;;) {
        size_t end = start;
        while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
        std::string_view seg = in.substr(start, end - start);
        bool last = end >= in.size();
        if (double_dot(seg)) {
            if (!segs.empty()) segs.pop_back();
            if (last) segs.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            std::string enc;
            encode_into(enc, seg, Set::Path);
            segs.push_back(std::move(enc));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (auto& s : segs) out += "/" + s;
    return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::string_view> Url::domain() const {
    if (host_kind == HostKind::Domain || host_kind == HostKind::Opaque) return std::string_view(host);
    return std::nullopt;
}

std::optional<uint16_t> Url::port_or_known_default() const { return port ? port : default_port(scheme); }

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host_kind != HostKind::None) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, ParseError> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so do all tabs and
    // line breaks.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url u;
    size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::unexpected(ParseError{"relative URL without a base"});
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        u.scheme += lower(input[i++]);
    if (i >= input.size() || input[i] != ':') return std::unexpected(ParseError{"relative URL without a base"});
    ++i;
    std::string_view rest = std::string_view(input).substr(i);
    bool special = is_special_scheme(u.scheme);

    // Fragment and query come off the end first.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        std::string f;
        encode_into(f, rest.substr(h + 1), Set::Fragment);
        u.fragment = std::move(f);
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string qs;
        encode_into(qs, rest.substr(q + 1), special ? Set::SpecialQuery : Set::Query);
        u.query = std::move(qs);
        rest = rest.substr(0, q);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && u.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            encode_into(u.username, userinfo.substr(0, colon), Set::Userinfo);
            if (colon != std::string_view::npos) encode_into(u.password, userinfo.substr(colon + 1), Set::Userinfo);
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        bool in_brackets = false;
        for (size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') in_brackets = true;
            if (authority[k] == ']') in_brackets = false;
            if (authority[k] == ':' && !in_brackets) {
                host_text = authority.substr(0, k);
                port_text = authority.substr(k + 1);
                break;
            }
        }
        if (u.scheme == "file") {
            if (host_text.empty()) {
                u.host_kind = HostKind::Empty;
            } else {
                auto host = parse_host(host_text, true);
                if (!host) return std::unexpected(host.error());
                if (host->text == "localhost") host->text.clear(), host->kind = HostKind::Empty;
                u.host_kind = host->kind;
                u.host = std::move(host->text);
            }
        } else {
            if (special && host_text.empty()) return std::unexpected(ParseError{"empty host"});
            if (host_text.empty() && (port_text || !u.username.empty() || !u.password.empty()))
                return std::unexpected(ParseError{"empty host"});
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            u.host_kind = host->kind;
            u.host = std::move(host->text);
        }
        if (port_text && !port_text->empty()) {
            uint32_t port = 0;
            for (char c : *port_text) {
                if (!is_digit(c)) return std::unexpected(ParseError{"invalid port number"});
                port = port * 10 + static_cast<uint32_t>(c - '0');
                if (port > 65535) return std::unexpected(ParseError{"invalid port number"});
            }
            if (default_port(u.scheme) != static_cast<uint16_t>(port)) u.port = static_cast<uint16_t>(port);
        }
        if (special || !rest.empty()) u.path = parse_path(rest, special);
    } else if (special) {
        u.host_kind = HostKind::Empty;  // file: without "//"
        u.path = parse_path(rest, true);
    } else if (!rest.empty() && rest.front() == '/') {
        u.path = parse_path(rest, false);
    } else {
        // An opaque path: kept as written, controls encoded.
        encode_into(u.path, rest, Set::C0);
    }
    return u;
}

}  // namespace varn_base::url
