#include "varn_base/toml/read.hpp"
#include "varn_base/toml/write.hpp"
#include "varn_credential/token_map.hpp"

namespace varn_credential {

using varn_base::toml::field;
using varn_base::toml::FieldInfo;
using varn_base::toml::RecordInfo;

const RecordInfo& IdentityToken::toml_record() {
    static const FieldInfo fields[] = {
        field<&IdentityToken::user_id>("user_id"),
        field<&IdentityToken::token>("token"),
        field<&IdentityToken::acceptable_root_domains>("acceptable_root_domains", {}, true),
        field<&IdentityToken::refresh_token>("refresh_token"),
    };
    static const RecordInfo info{"IdentityToken", fields};
    return info;
}

const RecordInfo& RemoteIdentity::toml_record() {
    static const FieldInfo fields[] = {field<&RemoteIdentity::remote>("remote"), field<&RemoteIdentity::token>("token")};
    static const RecordInfo info{"RemoteIdentity", fields};
    return info;
}

const RecordInfo& TokenMap::toml_record() {
    static const FieldInfo fields[] = {field<&TokenMap::remotes>("remotes")};
    static const RecordInfo info{"TokenMap", fields};
    return info;
}

namespace token_map {

std::expected<TokenMap, std::string> parse(std::string_view text) {
    auto map = varn_base::toml::from_text<TokenMap>(text);
    if (!map) return std::unexpected(map.error().to_string());
    return std::move(*map);
}

}  // namespace token_map
}  // namespace varn_credential
