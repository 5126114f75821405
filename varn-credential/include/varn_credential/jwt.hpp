#pragma once
// Reading the claims of JSON Web Tokens (user and repository tokens)
// without checking signatures, the root-domain rule that keeps a token from
// being sent outside the domains it names, and the checks applied to a
// stored token before it is used for a remote. No message here carries a
// token.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn_base/url.hpp"
#include "varn_credential/error.hpp"

namespace varn_credential::jwt {

struct Header {
    std::string alg;
};

struct JWTUserInfo {
    std::string iss;
    std::string sub;
    std::string name;
    std::optional<std::string> preferred_username;
    std::optional<bool> is_service_account;
    uint64_t exp = 0;
    std::vector<std::string> aud;
};

struct TokenUserInfo {
    std::string user_id;
    std::string name;
    std::string token;
    std::string preferred_username;
    uint64_t exp_ms = 0;
    bool is_service_account = false;
};

struct JwtError {
    std::string message;
    std::string to_string() const { return message; }
};

// The header and claims of a token of three base64url parts; algorithms
// HS/RS/PS 256/384/512, ES256/384 and EdDSA; `exp` a non-negative integer.
std::expected<std::pair<Header, JWTUserInfo>, JwtError> parse_claims(std::string_view token);
// None when the claims cannot be read.
std::optional<TokenUserInfo> decode_claims(std::string token);
// The issuer, then the audiences.
std::vector<std::string> claimed_domains(const JWTUserInfo& claims);

// True when `domain` equals an entry (one leading "." ignored) or ends with
// "." and the entry. Entries that are empty after that are never matched.
bool matches_root_domain(std::string_view domain, std::span<const std::string> roots);

// Fails with "JWT 'aud' does not specify remote domain '{}'" when the
// claimed domains do not admit `remote_domain`.
std::expected<void, TokenStoreError> check_audience(const JWTUserInfo& claims, std::string_view remote_domain);

// The URL's domain; for a host that is no domain name (an IP address, no
// host) the whole serialised URL.
std::string url_domain(const varn_base::url::Url& url);
std::expected<std::string, varn_base::url::ParseError> remote_domain(std::string_view url);
std::string remote_domain_or_empty(std::string_view url);

}  // namespace varn_credential::jwt

namespace varn_credential::token_checks {

inline constexpr std::string_view kExchangeTarget = "varn_transport::auth::exchange";

// True when `now_ms` is at or past the expiry.
bool token_expired(uint64_t exp_ms, uint64_t now_ms);
// True when the claims cannot be read, else whether the token expires after `now_ms`.
bool token_not_expired(const std::string& token, uint64_t now_ms);
// The token's claimed domains when it belongs to `user_id`, has not expired
// at `now_ms` and admits `remote_domain`; none otherwise (with a warning).
std::optional<std::vector<std::string>> check_token(const std::string& token, std::string_view user_id,
                                                    std::string_view remote_domain, uint64_t now_ms);
// The authorization token when check_token accepts it, else the user token
// while it is unreadable or unexpired, else empty.
std::string token_usable_for_remote(const std::string& user_token, const std::string& authz_token,
                                    std::string_view user_id, std::string_view remote_domain, uint64_t now_ms);

}  // namespace varn_credential::token_checks
