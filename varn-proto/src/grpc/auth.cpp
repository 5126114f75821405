#include "varn_proto/grpc/auth.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::auth;

template <>
struct Schema<UserToken> {
    static constexpr std::string_view name = "UserToken";
    static constexpr auto fields = std::make_tuple(
        field<1>("user_token", &UserToken::user_token), field<2>("expires_at", &UserToken::expires_at),
        field<3>("user_id", &UserToken::user_id), field<4>("user_name", &UserToken::user_name),
        field<5>("refresh_token", &UserToken::refresh_token));
};

template <>
struct Schema<UserInfo> {
    static constexpr std::string_view name = "UserInfo";
    static constexpr auto fields =
        std::make_tuple(field<1>("user_id", &UserInfo::user_id), field<2>("display_name", &UserInfo::display_name));
};

template <>
struct Schema<StartAuthSessionRequest> {
    static constexpr std::string_view name = "StartAuthSessionRequest";
    static constexpr auto fields = std::make_tuple(field<1>("session_secret", &StartAuthSessionRequest::session_secret));
};

template <>
struct Schema<GetAuthSessionRequest> {
    static constexpr std::string_view name = "GetAuthSessionRequest";
    static constexpr auto fields = std::make_tuple(field<1>("session_code", &GetAuthSessionRequest::session_code),
                                                   field<2>("session_secret", &GetAuthSessionRequest::session_secret));
};

template <>
struct Schema<RefreshAuthSessionRequest> {
    static constexpr std::string_view name = "RefreshAuthSessionRequest";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ExchangeExternalTokenForUserTokenRequest> {
    static constexpr std::string_view name = "ExchangeExternalTokenForUserTokenRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("token", &ExchangeExternalTokenForUserTokenRequest::token),
                        field<2>("token_type", &ExchangeExternalTokenForUserTokenRequest::token_type));
};

template <>
struct Schema<ExchangeUserTokenForMultiresourceTokenRequest> {
    static constexpr std::string_view name = "ExchangeUserTokenForMultiresourceTokenRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("resources", &ExchangeUserTokenForMultiresourceTokenRequest::resources));
};

template <>
struct Schema<GetUserInfoRequest> {
    static constexpr std::string_view name = "GetUserInfoRequest";
    static constexpr auto fields = std::make_tuple(field<1>("resource", &GetUserInfoRequest::resource),
                                                   field<2>("user_ids", &GetUserInfoRequest::user_ids));
};

template <>
struct Schema<GetUserIdRequest> {
    static constexpr std::string_view name = "GetUserIdRequest";
    static constexpr auto fields = std::make_tuple(field<1>("resource", &GetUserIdRequest::resource),
                                                   field<2>("user_name", &GetUserIdRequest::user_name));
};

template <>
struct Schema<StartAuthSessionResponse> {
    static constexpr std::string_view name = "StartAuthSessionResponse";
    static constexpr auto fields = std::make_tuple(field<1>("session_code", &StartAuthSessionResponse::session_code),
                                                   field<2>("login_url", &StartAuthSessionResponse::login_url));
};

#define VARN_TOKEN_RESPONSE(R, F)                                          \
    template <>                                                            \
    struct Schema<R> {                                                     \
        static constexpr std::string_view name = #R;                       \
        static constexpr auto fields = std::make_tuple(field<1>(#F, &R::F)); \
    };
VARN_TOKEN_RESPONSE(GetAuthSessionResponse, user_token)
VARN_TOKEN_RESPONSE(RefreshAuthSessionResponse, user_token)
VARN_TOKEN_RESPONSE(ExchangeExternalTokenForUserTokenResponse, user_token)
VARN_TOKEN_RESPONSE(ExchangeUserTokenForMultiresourceTokenResponse, token)
VARN_TOKEN_RESPONSE(GetUserInfoResponse, user_info)
VARN_TOKEN_RESPONSE(GetUserIdResponse, user_info)
#undef VARN_TOKEN_RESPONSE

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::auth::UserToken)
VARN_PROTO_RECORD(varn_proto::auth::UserInfo)
VARN_PROTO_RECORD(varn_proto::auth::StartAuthSessionRequest)
VARN_PROTO_RECORD(varn_proto::auth::GetAuthSessionRequest)
VARN_PROTO_RECORD(varn_proto::auth::RefreshAuthSessionRequest)
VARN_PROTO_RECORD(varn_proto::auth::ExchangeExternalTokenForUserTokenRequest)
VARN_PROTO_RECORD(varn_proto::auth::ExchangeUserTokenForMultiresourceTokenRequest)
VARN_PROTO_RECORD(varn_proto::auth::GetUserInfoRequest)
VARN_PROTO_RECORD(varn_proto::auth::GetUserIdRequest)
VARN_PROTO_RECORD(varn_proto::auth::StartAuthSessionResponse)
VARN_PROTO_RECORD(varn_proto::auth::GetAuthSessionResponse)
VARN_PROTO_RECORD(varn_proto::auth::RefreshAuthSessionResponse)
VARN_PROTO_RECORD(varn_proto::auth::ExchangeExternalTokenForUserTokenResponse)
VARN_PROTO_RECORD(varn_proto::auth::ExchangeUserTokenForMultiresourceTokenResponse)
VARN_PROTO_RECORD(varn_proto::auth::GetUserInfoResponse)
VARN_PROTO_RECORD(varn_proto::auth::GetUserIdResponse)

namespace varn_proto::auth {

std::string resource_name(std::span<const uint8_t, 16> repository_id) {
    return "wyv-" + varn_base::encode_hex(repository_id);
}

}  // namespace varn_proto::auth
