#pragma once
#include <string_view>

namespace varn_credential {
inline constexpr std::string_view kTokenStoreTarget = "varn_credential::token_store";
inline constexpr std::string_view kJwtTarget = "varn_credential::jwt";
}  // namespace varn_credential
