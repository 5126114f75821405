#pragma once
// Messages of kavolin_wyv.WyvAuthApi.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn_proto/common.hpp"

namespace varn_proto::auth {

inline constexpr std::string_view kService = "kavolin_wyv.WyvAuthApi";

struct UserToken {
    std::string user_token;
    int64_t expires_at = 0;
    std::string user_id;
    std::string user_name;
    std::optional<std::string> refresh_token;  // present also when empty
    friend bool operator==(const UserToken&, const UserToken&) = default;
};

struct UserInfo {
    std::string user_id;
    std::string display_name;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct StartAuthSessionRequest {
    std::string session_secret;
    friend bool operator==(const StartAuthSessionRequest&, const StartAuthSessionRequest&) = default;
};

struct GetAuthSessionRequest {
    std::string session_code;
    std::string session_secret;
    friend bool operator==(const GetAuthSessionRequest&, const GetAuthSessionRequest&) = default;
};

// No fields: the token travels in the authorization metadata.
struct RefreshAuthSessionRequest {
    friend bool operator==(const RefreshAuthSessionRequest&, const RefreshAuthSessionRequest&) = default;
};

struct ExchangeExternalTokenForUserTokenRequest {
    std::string token;
    std::string token_type;
    friend bool operator==(const ExchangeExternalTokenForUserTokenRequest&,
                           const ExchangeExternalTokenForUserTokenRequest&) = default;
};

struct ExchangeUserTokenForMultiresourceTokenRequest {
    std::vector<std::string> resources;
    friend bool operator==(const ExchangeUserTokenForMultiresourceTokenRequest&,
                           const ExchangeUserTokenForMultiresourceTokenRequest&) = default;
};

struct GetUserInfoRequest {
    std::string resource;
    std::vector<std::string> user_ids;  // every entry written, also empty ones
    friend bool operator==(const GetUserInfoRequest&, const GetUserInfoRequest&) = default;
};

struct GetUserIdRequest {
    std::string resource;
    std::string user_name;
    friend bool operator==(const GetUserIdRequest&, const GetUserIdRequest&) = default;
};

struct StartAuthSessionResponse {
    std::string session_code;
    std::string login_url;
    friend bool operator==(const StartAuthSessionResponse&, const StartAuthSessionResponse&) = default;
};

struct GetAuthSessionResponse {
    std::optional<UserToken> user_token;  // absent while the sign-in is pending
    friend bool operator==(const GetAuthSessionResponse&, const GetAuthSessionResponse&) = default;
};

struct RefreshAuthSessionResponse {
    std::optional<UserToken> user_token;
    friend bool operator==(const RefreshAuthSessionResponse&, const RefreshAuthSessionResponse&) = default;
};

struct ExchangeExternalTokenForUserTokenResponse {
    std::optional<UserToken> user_token;
    friend bool operator==(const ExchangeExternalTokenForUserTokenResponse&,
                           const ExchangeExternalTokenForUserTokenResponse&) = default;
};

struct ExchangeUserTokenForMultiresourceTokenResponse {
    std::optional<UserToken> token;
    friend bool operator==(const ExchangeUserTokenForMultiresourceTokenResponse&,
                           const ExchangeUserTokenForMultiresourceTokenResponse&) = default;
};

struct GetUserInfoResponse {
    std::vector<UserInfo> user_info;
    friend bool operator==(const GetUserInfoResponse&, const GetUserInfoResponse&) = default;
};

struct GetUserIdResponse {
    std::optional<UserInfo> user_info;  // absent when the name resolves to no user
    friend bool operator==(const GetUserIdResponse&, const GetUserIdResponse&) = default;
};

// A repository's name in the auth API: "wyv-" and its 16-byte id as 32
// lower-case hex digits.
std::string resource_name(std::span<const uint8_t, 16> repository_id);

}  // namespace varn_proto::auth
