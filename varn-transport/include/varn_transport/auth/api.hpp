#pragma once
// The hosted auth API as the authorization exchange sees it: one provider
// per auth URL scheme, making the RefreshAuthSession,
// ExchangeUserTokenForMultiresourceToken and GetUserId calls. The gRPC
// client lives with the other gRPC clients; tests use a fake.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"

namespace varn_transport::auth {

using RepositoryId = std::array<uint8_t, 16>;

struct UserToken {
    std::string user_token;
    std::string user_id;
    std::optional<std::string> refresh_token;  // absent or empty: none given
    uint64_t expires_at = 0;
};

struct UserInfo {
    std::string user_id;
    std::string display_name;
};

class AuthProvider {
public:
    virtual ~AuthProvider() = default;
    // RefreshAuthSession at `auth_url` with the refresh token.
    virtual varn_base::Task<std::expected<UserToken, TransportError>> refresh_auth_session(
        std::string auth_url, std::string refresh_token) = 0;
    // ExchangeUserTokenForMultiresourceToken for the one resource
    // "wyv-<repository hex>", the user token as bearer; the repository token.
    virtual varn_base::Task<std::expected<std::string, TransportError>> exchange_user_token_for_repository(
        std::string auth_url, std::string user_token, RepositoryId repository) = 0;
    // GetUserId of `user_name` in the repository's resource, `token` as bearer.
    virtual varn_base::Task<std::expected<std::optional<UserInfo>, TransportError>> get_user_id(
        std::string auth_url, std::string token, RepositoryId repository, std::string user_name) = 0;
};

// The provider registered for the auth URL's scheme, or the lookup's error.
using EndpointForUrl =
    std::function<std::expected<std::shared_ptr<AuthProvider>, TransportError>(std::string_view auth_url)>;

}  // namespace varn_transport::auth
