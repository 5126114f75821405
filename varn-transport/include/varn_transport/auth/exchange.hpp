#pragma once
// Repository authorization: picks a signed-in identity for an auth URL,
// refreshes its user token once across processes when it is about to
// expire (under the token store's refresh lease), and exchanges it for a
// repository token kept in a process-wide cache and in the token map.
// Nothing here fails towards its caller except the exchange itself; no
// message shows a token.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_credential/token_store.hpp"
#include "varn_transport/auth/api.hpp"
#include "varn_transport/error.hpp"

namespace varn_transport::auth {

inline constexpr std::string_view kExchangeTarget = "varn_transport::auth::exchange";
inline constexpr uint64_t kRefreshMarginMs = 300'000;

// The tokens one authorization produced: all empty (unusable), user token and
// identity (authenticated), or all three (authorized for the repository).
struct IdentityAuthorization {
    std::string user_token;
    std::string repository_token;
    std::string identity;
    friend bool operator==(const IdentityAuthorization&, const IdentityAuthorization&) = default;
};

struct ExchangeOptions {
    varn_credential::TokenStore* store = nullptr;  // the process's store when null
    EndpointForUrl endpoint_for_url;
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<uint64_t()> now_millis;
    std::chrono::nanoseconds lease_wait_limit = std::chrono::seconds(5);
    std::chrono::nanoseconds refresh_call_limit = std::chrono::seconds(15);
};

class Exchange {
public:
    explicit Exchange(ExchangeOptions options);

    varn_base::Task<IdentityAuthorization> authorize_repository(RepositoryId repository, std::string auth_url,
                                                                std::string remote_domain, std::string identity);
    varn_base::Task<IdentityAuthorization> select_identity_and_refresh(RepositoryId repository, std::string auth_url,
                                                                       std::string remote_domain, std::string identity);
    // The user token to go on with (possibly refreshed; empty when none is usable).
    varn_base::Task<std::string> refresh_user_token(std::string given_token, std::string auth_url,
                                                    std::string remote_domain, std::string identity, uint64_t now_ms);
    varn_base::Task<std::expected<std::string, TransportError>> exchange_for_repository(std::string remote_domain,
                                                                                      std::string auth_url,
                                                                                      std::string identity,
                                                                                      RepositoryId repository);
    // The user id the auth API gives for `user_name`; the name itself when
    // the API knows none or the call fails.
    varn_base::Task<std::expected<std::string, TransportError>> resolve_user_id(std::string auth_url,
                                                                              std::string identity,
                                                                              RepositoryId repository,
                                                                              std::string user_name);
    // Empties the repository-token cache (sign-out).
    varn_base::Task<void> clear_cache();

    uint64_t now_millis() const;

private:
    using CacheKey = std::tuple<std::string, std::string, std::string, std::string>;
    varn_credential::TokenStore& store() const;
    void log_selection(std::tuple<std::string, RepositoryId, std::string> authorized);
    void log_selection(std::tuple<std::string, std::string> authenticated);

    ExchangeOptions options_;
    varn_base::sync::Mutex<std::map<CacheKey, std::string>> cache_;
    std::mutex selection_mu_;
    std::optional<std::tuple<std::string, RepositoryId, std::string>> last_authorized_;
    std::optional<std::tuple<std::string, std::string>> last_authenticated_;
};

std::string repository_hex(const RepositoryId& id);

}  // namespace varn_transport::auth
