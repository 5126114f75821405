#pragma once
// The token map "tokens.toml": the user's identities grouped by the auth
// endpoint that issued them. Tokens in it are sealed texts (token_store.hpp);
// these records treat them as opaque.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn_base::toml {
struct RecordInfo;
}

namespace varn_credential {

struct IdentityToken {
    std::string user_id;
    std::string token;  // sealed
    std::vector<std::string> acceptable_root_domains;
    std::optional<std::string> refresh_token;  // sealed
    static const varn_base::toml::RecordInfo& toml_record();
    friend bool operator==(const IdentityToken&, const IdentityToken&) = default;
};

struct RemoteIdentity {
    std::string remote;
    std::vector<IdentityToken> token;
    static const varn_base::toml::RecordInfo& toml_record();
    friend bool operator==(const RemoteIdentity&, const RemoteIdentity&) = default;
};

struct TokenMap {
    std::vector<RemoteIdentity> remotes;
    static const varn_base::toml::RecordInfo& toml_record();
    friend bool operator==(const TokenMap&, const TokenMap&) = default;
};

namespace token_map {

inline constexpr std::string_view kFileName = "tokens.toml";

// The file's text: `remotes = []` for an empty map, else one `[[remotes]]`
// table per remote followed by its `[[remotes.token]]` tables, a blank line
// between tables, lists of two or more texts one element a line.
std::string render(const TokenMap& map);

// Reads a whole document: `remotes` required; `remote`, `token`, `user_id`
// required in their tables; unknown keys ignored. The error text is the
// reader's, with position when it has one.
std::expected<TokenMap, std::string> parse(std::string_view text);

}  // namespace token_map
}  // namespace varn_credential
