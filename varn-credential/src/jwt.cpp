#include "varn_credential/jwt.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/core.h>

#include "varn/json_read.hpp"
#include "varn_base/base64.hpp"
#include "varn_base/log.hpp"
#include "varn_credential/log_target.hpp"

namespace varn_credential::jwt {
namespace {

using varn::JsonValue;

constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                                                          "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"};

JwtError err(std::string m) { return JwtError{std::move(m)}; }

std::expected<JsonValue::Object, JwtError> json_object(std::string_view part, std::string_view what) {
    auto bytes = varn_base::base64::decode_url(part);
    if (!bytes) return std::unexpected(err(fmt::format("{}: {}", what, bytes.error().to_string())));
    std::string text(bytes->begin(), bytes->end());
    varn::JsonReader reader(text);
    auto value = reader.read_value();
    if (!value) return std::unexpected(err(value.error().to_string()));
    if (auto end = reader.finish(); !end) return std::unexpected(err(end.error().to_string()));
    auto* obj = std::get_if<JsonValue::Object>(&value->data);
    if (!obj) return std::unexpected(err(fmt::format("invalid type: expected {} to be a JSON object", what)));
    // Keys given twice are refused before anything is read; the one named is
    // the first key (in text order) that repeats an earlier one. Sorting
    // keeps this fast for tokens with very many claims.
    std::vector<size_t> order(obj->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return (*obj)[a].first < (*obj)[b].first; });
    size_t repeat = obj->size();
    for (size_t i = 1; i < order.size(); ++i)
        if ((*obj)[order[i]].first == (*obj)[order[i - 1]].first) repeat = std::min(repeat, order[i]);
    if (repeat < obj->size()) return std::unexpected(err(fmt::format("duplicate field `{}`", (*obj)[repeat].first)));
    return std::move(*obj);
}

const JsonValue* member(const JsonValue::Object& obj, std::string_view key) {
    for (const auto& [k, v] : obj)
        if (k == key) return &v;
    return nullptr;
}

std::expected<std::string, JwtError> text_field(const JsonValue::Object& obj, std::string_view key) {
    const JsonValue* v = member(obj, key);
    if (!v) return std::unexpected(err(fmt::format("missing field `{}`", key)));
    auto* s = std::get_if<std::string>(&v->data);
    if (!s) return std::unexpected(err(fmt::format("invalid type: expected a string for `{}`", key)));
    return *s;
}

}  // namespace

std::expected<std::pair<Header, JWTUserInfo>, JwtError> parse_claims(std::string_view token) {
    auto d1 = token.find('.');
    if (d1 == std::string_view::npos) return std::unexpected(err("InvalidToken"));
    auto d2 = token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return std::unexpected(err("InvalidToken"));

    auto header_obj = json_object(token.substr(0, d1), "header");
    if (!header_obj) return std::unexpected(header_obj.error());
    Header header;
    auto alg = text_field(*header_obj, "alg");
    if (!alg) return std::unexpected(alg.error());
    bool known = false;
    for (auto a : kAlgorithms) known = known || a == *alg;
    if (!known) return std::unexpected(err("unknown variant of the `alg` header"));
    header.alg = std::move(*alg);

    auto claims_obj = json_object(token.substr(d1 + 1, d2 - d1 - 1), "claims");
    if (!claims_obj) return std::unexpected(claims_obj.error());
    const auto& obj = *claims_obj;
    JWTUserInfo c;
    // The decoder's own requirement comes first: a numeric, whole,
    // non-negative "exp".
    const JsonValue* exp = member(obj, "exp");
    if (!exp) return std::unexpected(err("Missing required claim: exp"));
    auto* exp_value = std::get_if<uint64_t>(&exp->data);
    if (!exp_value) return std::unexpected(err("invalid type: `exp` must be a non-negative integer"));
    c.exp = *exp_value;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"iss", &c.iss}, {"sub", &c.sub}, {"name", &c.name}}) {
        auto v = text_field(obj, key);
        if (!v) return std::unexpected(v.error());
        *out = std::move(*v);
    }
    if (const JsonValue* v = member(obj, "preferred_username"); v && !std::holds_alternative<std::monostate>(v->data)) {
        auto* s = std::get_if<std::string>(&v->data);
        if (!s) return std::unexpected(err("invalid type: expected a string for `preferred_username`"));
        c.preferred_username = *s;
    }
    if (const JsonValue* v = member(obj, "is_service_account");
        v && !std::holds_alternative<std::monostate>(v->data)) {
        auto* b = std::get_if<bool>(&v->data);
        if (!b) return std::unexpected(err("invalid type: expected a boolean for `is_service_account`"));
        c.is_service_account = *b;
    }
    const JsonValue* aud = member(obj, "aud");
    if (!aud) return std::unexpected(err("missing field `aud`"));
    if (auto* s = std::get_if<std::string>(&aud->data)) {
        c.aud.push_back(*s);
    } else if (auto* a = std::get_if<JsonValue::Array>(&aud->data)) {
        for (const auto& item : *a) {
            auto* s2 = std::get_if<std::string>(&item.data);
            if (!s2)
                return std::unexpected(err("data did not match any variant of untagged enum Audience: "
                                           "invalid type: expected a string; invalid type: expected a sequence "
                                           "of strings"));
            c.aud.push_back(*s2);
        }
    } else {
        return std::unexpected(err("data did not match any variant of untagged enum Audience: invalid type: "
                                   "expected a string; invalid type: expected a sequence of strings"));
    }
    return std::pair{std::move(header), std::move(c)};
}

std::optional<TokenUserInfo> decode_claims(std::string token) {
    auto parsed = parse_claims(token);
    if (!parsed) return std::nullopt;
    auto& c = parsed->second;
    TokenUserInfo info;
    info.user_id = std::move(c.sub);
    info.name = std::move(c.name);
    info.token = std::move(token);
    info.preferred_username = c.preferred_username.value_or("");
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    info.exp_ms = c.exp > kMax / 1000 ? kMax : c.exp * 1000;
    info.is_service_account = c.is_service_account.value_or(false);
    return info;
}

std::vector<std::string> claimed_domains(const JWTUserInfo& claims) {
    std::vector<std::string> out;
    out.push_back(claims.iss);
    out.insert(out.end(), claims.aud.begin(), claims.aud.end());
    return out;
}

bool matches_root_domain(std::string_view domain, std::span<const std::string> roots) {
    for (std::string_view root : roots) {
        if (!root.empty() && root.front() == '.') root.remove_prefix(1);
        // An empty root would admit every domain ending in "." (or the empty
        // domain): it names nothing, so it admits nothing.
        if (root.empty()) continue;
        if (domain == root) return true;
        if (domain.size() > root.size() && domain.ends_with(root) && domain[domain.size() - root.size() - 1] == '.')
            return true;
    }
    return false;
}

std::expected<void, TokenStoreError> check_audience(const JWTUserInfo& claims, std::string_view remote_domain) {
    auto domains = claimed_domains(claims);
    if (matches_root_domain(remote_domain, domains)) return {};
    if (varn_base::log::max_level() <= varn_base::log::kDebug) {
        std::string list = "[";
        for (size_t i = 0; i < domains.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", domains[i]);
        list += "]";
        varn_base::log::write(varn_base::log::kDebug, kJwtTarget,
                              "JWT acceptable domains '{}' does not contain '{}' - forbidding JWT leak", list,
                              remote_domain);
    }
    return std::unexpected(
        TokenStoreError::internal(fmt::format("JWT 'aud' does not specify remote domain '{}'", remote_domain)));
}

std::string url_domain(const varn_base::url::Url& url) {
    if (auto d = url.domain(); d && !d->empty()) return std::string(*d);
    return url.serialize();
}

std::expected<std::string, varn_base::url::ParseError> remote_domain(std::string_view url) {
    auto u = varn_base::url::parse(url);
    if (!u) return std::unexpected(u.error());
    return url_domain(*u);
}

std::string remote_domain_or_empty(std::string_view url) { return remote_domain(url).value_or(""); }

}  // namespace varn_credential::jwt

namespace varn_credential::token_checks {

bool token_expired(uint64_t exp_ms, uint64_t now_ms) { return now_ms >= exp_ms; }

bool token_not_expired(const std::string& token, uint64_t now_ms) {
    auto info = jwt::decode_claims(token);
    return !info || info->exp_ms > now_ms;
}

std::optional<std::vector<std::string>> check_token(const std::string& token, std::string_view user_id,
                                                    std::string_view remote_domain, uint64_t now_ms) {
    auto info = jwt::decode_claims(token);
    if (!info) return std::nullopt;
    if (info->user_id != user_id || now_ms >= info->exp_ms) {
        varn_base::log::write(varn_base::log::kWarn, kExchangeTarget,
                              "Authentication token has an invalid identity or expiry");
        return std::nullopt;
    }
    auto parsed = jwt::parse_claims(token);
    if (!parsed) return std::nullopt;
    if (auto ok = jwt::check_audience(parsed->second, remote_domain); !ok) {
        varn_base::log::write(varn_base::log::kWarn, kExchangeTarget,
                              "Authentication token is not suitable for its remote: {}", ok.error().to_string());
        return std::nullopt;
    }
    return jwt::claimed_domains(parsed->second);
}

std::string token_usable_for_remote(const std::string& user_token, const std::string& authz_token,
                                    std::string_view user_id, std::string_view remote_domain, uint64_t now_ms) {
    if (check_token(authz_token, user_id, remote_domain, now_ms)) return authz_token;
    auto info = jwt::decode_claims(user_token);
    if (!info) return user_token;
    if (!user_token.empty() && info->exp_ms > now_ms) return user_token;
    return {};
}

}  // namespace varn_credential::token_checks
