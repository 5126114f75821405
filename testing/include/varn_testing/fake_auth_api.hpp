#pragma once
// A scripted auth API for the authorization exchange's tests: answers,
// failures and call counts per call, and tokens made on the spot (claims
// only; nothing checks their signatures).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "varn_base/base64.hpp"
#include "varn_base/time.hpp"
#include "varn_transport/auth/api.hpp"

namespace varn_testing {

// A JWT-shaped token with the given claims and a dummy signature.
inline std::string make_jwt(std::string_view sub, uint64_t exp_seconds, std::string_view iss,
                            std::string_view aud = "", std::string_view nonce = "") {
    auto part = [](std::string_view s) { return varn_base::base64::encode_url(varn_base::base64::as_bytes(s)); };
    std::string payload = "{\"iss\":\"" + std::string(iss) + "\",\"sub\":\"" + std::string(sub) +
                          "\",\"name\":\"Test User\",\"exp\":" + std::to_string(exp_seconds) + ",\"aud\":\"" +
                          std::string(aud) + "\",\"jti\":\"" + std::string(nonce) + "\"}";
    return part(R"({"alg":"HS256","typ":"JWT"})") + "." + part(payload) + ".c2lnbmF0dXJl";
}

class FakeAuthApi final : public varn_transport::auth::AuthProvider {
public:
    using TransportError = varn_transport::TransportError;
    using UserToken = varn_transport::auth::UserToken;

    struct Script {
        std::optional<UserToken> refresh_answer;
        std::optional<varn_error_set::Kind> refresh_failure;
        bool refresh_hangs = false;
        std::string exchange_answer;
        std::optional<varn_error_set::Kind> exchange_failure;
        std::optional<varn_transport::auth::UserInfo> user_info;
        bool user_id_fails = false;
    };

    Script script() const {
        std::lock_guard l(mu_);
        return script_;
    }
    void set(Script s) {
        std::lock_guard l(mu_);
        script_ = std::move(s);
    }
    std::atomic<int> refresh_calls{0}, exchange_calls{0}, user_id_calls{0};
    std::string last_refresh_url, last_refresh_token, last_bearer;

    varn_base::Task<std::expected<UserToken, TransportError>> refresh_auth_session(std::string url,
                                                                                   std::string refresh) override {
        ++refresh_calls;
        auto s = script();
        {
            std::lock_guard l(mu_);
            last_refresh_url = url;
            last_refresh_token = refresh;
        }
        if (s.refresh_hangs) co_await varn_base::time::sleep(std::chrono::hours(1));
        if (s.refresh_failure) co_return std::unexpected(fail(*s.refresh_failure));
        if (!s.refresh_answer) co_return std::unexpected(TransportError::internal("no answer scripted"));
        co_return *s.refresh_answer;
    }
    varn_base::Task<std::expected<std::string, TransportError>> exchange_user_token_for_repository(
        std::string, std::string user_token, varn_transport::auth::RepositoryId) override {
        ++exchange_calls;
        auto s = script();
        {
            std::lock_guard l(mu_);
            last_bearer = user_token;
        }
        if (s.exchange_failure) co_return std::unexpected(fail(*s.exchange_failure));
        co_return s.exchange_answer;
    }
    varn_base::Task<std::expected<std::optional<varn_transport::auth::UserInfo>, TransportError>> get_user_id(
        std::string, std::string token, varn_transport::auth::RepositoryId, std::string) override {
        ++user_id_calls;
        auto s = script();
        {
            std::lock_guard l(mu_);
            last_bearer = token;
        }
        if (s.user_id_fails) co_return std::unexpected(TransportError(varn_error_set::error(varn_error_set::kind::Disconnected{})));
        co_return s.user_info;
    }

private:
    static TransportError fail(varn_error_set::Kind k) {
        if (k == varn_error_set::Kind::NotAuthorized) return TransportError(varn_error_set::error(varn_error_set::kind::NotAuthorized{}));
        if (k == varn_error_set::Kind::Disconnected) return TransportError(varn_error_set::error(varn_error_set::kind::Disconnected{}));
        return TransportError::internal("scripted failure");
    }
    mutable std::mutex mu_;
    Script script_;
};

}  // namespace varn_testing
