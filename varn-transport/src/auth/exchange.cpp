#include "varn_transport/auth/exchange.hpp"

#include <limits>

#include <fmt/core.h>

#include "varn_base/log.hpp"
#include "varn_base/time.hpp"
#include "varn_credential/jwt.hpp"

namespace varn_transport::auth {

using varn_base::Task;
namespace log = varn_base::log;
namespace jwt = varn_credential::jwt;
namespace checks = varn_credential::token_checks;
namespace kind = varn_error_set::kind;

namespace {

constexpr std::string_view kJwtTarget = "varn_credential::jwt";
constexpr std::string_view kUserInfoTarget = "varn_revision::auth::userinfo";

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool all_zero(const RepositoryId& id) {
    for (auto b : id)
        if (b) return false;
    return true;
}

std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string repository_hex(const RepositoryId& id) {
    std::string out;
    for (auto b : id) out += fmt::format("{:02x}", b);
    return out;
}

Exchange::Exchange(ExchangeOptions options) : options_(std::move(options)) {}

varn_credential::TokenStore& Exchange::store() const {
    return options_.store ? *options_.store : varn_credential::token_store::process();
}

uint64_t Exchange::now_millis() const {
    if (options_.now_millis) return options_.now_millis();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void Exchange::log_selection(std::tuple<std::string, RepositoryId, std::string> authorized) {
    {
        std::lock_guard lock(selection_mu_);
        if (last_authorized_ == authorized) return;
        last_authorized_ = authorized;
    }
    log::write(log::kDebug, kExchangeTarget, "Selected identity {}, authorized for repository {} on {}",
               std::get<0>(authorized), repository_hex(std::get<1>(authorized)), std::get<2>(authorized));
}

void Exchange::log_selection(std::tuple<std::string, std::string> authenticated) {
    {
        std::lock_guard lock(selection_mu_);
        if (last_authenticated_ == authenticated) return;
        last_authenticated_ = authenticated;
    }
    log::write(log::kDebug, kExchangeTarget, "Selected identity {}, authenticated for {}", std::get<0>(authenticated),
               std::get<1>(authenticated));
}

// ---------------------------------------------------------------- the driver

Task<IdentityAuthorization> Exchange::select_identity_and_refresh(RepositoryId repository, std::string auth_url,
                                                                  std::string remote_domain, std::string identity) {
    auto loaded = co_await store().load_user_token_checked(remote_domain, auth_url, identity);
    if (!loaded) {
        log::write(log::kDebug, kExchangeTarget, "Auth exchange failed, no user authentication token found for {}",
                   identity);
        co_return IdentityAuthorization{};
    }
    uint64_t now = now_millis();
    std::string token = std::move(*loaded);
    if (auto claims = jwt::decode_claims(token); claims && claims->exp_ms <= saturating_add(now, kRefreshMarginMs))
        token = co_await refresh_user_token(std::move(token), auth_url, remote_domain, identity, now);
    if (token.empty()) {
        log::write(log::kDebug, kExchangeTarget, "Skipping identity {}, authn token is expired", identity);
        co_return IdentityAuthorization{};
    }
    if (all_zero(repository)) {
        log_selection(std::tuple{identity, remote_domain});
        co_return IdentityAuthorization{std::move(token), {}, std::move(identity)};
    }
    auto exchanged = co_await exchange_for_repository(remote_domain, auth_url, identity, repository);
    if (!exchanged) {
        log::write(log::kDebug, kExchangeTarget, "Auth exchange failed for repository {}: {}", repository_hex(repository),
                   exchanged.error().to_string());
        co_return IdentityAuthorization{std::move(token), {}, std::move(identity)};
    }
    if (exchanged->empty()) co_return IdentityAuthorization{std::move(token), {}, std::move(identity)};
    log_selection(std::tuple{identity, repository, remote_domain});
    co_return IdentityAuthorization{std::move(token), std::move(*exchanged), std::move(identity)};
}

Task<IdentityAuthorization> Exchange::authorize_repository(RepositoryId repository, std::string auth_url,
                                                           std::string remote_domain, std::string identity) {
    if (!identity.empty())
        co_return co_await select_identity_and_refresh(repository, auth_url, remote_domain, identity);
    auto candidates = co_await store().list_identities(auth_url);
    bool want_repository = !all_zero(repository);
    for (auto& candidate : candidates) {
        auto result = co_await select_identity_and_refresh(repository, auth_url, remote_domain, candidate);
        if (want_repository ? !result.repository_token.empty() : !result.user_token.empty()) co_return result;
    }
    if (want_repository)
        log::write(log::kDebug, kExchangeTarget, "No identity could be authorized for repository {}",
                   repository_hex(repository));
    co_return IdentityAuthorization{};
}

// ---------------------------------------------------------------- the refresh

Task<std::string> Exchange::refresh_user_token(std::string given, std::string auth_url, std::string remote_domain,
                                               std::string identity, uint64_t now) {
    auto fallback = [&] { return checks::token_not_expired(given, now) ? given : std::string(); };
    auto best = [&](const std::string& stored) {
        return checks::token_usable_for_remote(given, stored, identity, remote_domain, now);
    };

    auto taken = co_await varn_base::time::timeout(
        options_.lease_wait_limit, store().acquire_refresh_lease(auth_url, identity, options_.lease_wait_limit));
    if (!taken || !*taken) {
        log::write(log::kDebug, kExchangeTarget, "Authentication refresh lease timed out or could not be acquired");
        co_return fallback();
    }
    varn_credential::RefreshLease lease = std::move(**taken);
    auto claims = jwt::decode_claims(lease.token);
    if (!claims) {
        log::write(log::kWarn, kExchangeTarget, "Stored authentication token is invalid while attempting refresh");
        co_return fallback();
    }
    if (claims->user_id != identity) {
        log::write(log::kWarn, kExchangeTarget, "Stored authentication token does not match its identity");
        co_return fallback();
    }
    if (claims->exp_ms > saturating_add(now, kRefreshMarginMs)) {
        // Another process refreshed it while we waited for the lease.
        if (checks::check_token(lease.token, identity, remote_domain, now)) co_return lease.token;
        co_return fallback();
    }
    std::string stored = lease.token;
    if (!options_.endpoint_for_url) co_return best(stored);
    auto provider = options_.endpoint_for_url(auth_url);
    if (!provider) co_return best(stored);
    auto answer = co_await varn_base::time::timeout(options_.refresh_call_limit,
                                                    (*provider)->refresh_auth_session(auth_url, lease.refresh_token));
    if (!answer) {
        log::write(log::kDebug, kExchangeTarget, "Authentication refresh timed out for {}", identity);
        co_return best(stored);
    }
    if (!*answer) {
        log::write(log::kDebug, kExchangeTarget, "Authentication refresh failed for {}: {}", identity,
                   answer->error().to_string());
        co_return best(stored);
    }
    UserToken fresh = std::move(**answer);
    if (fresh.user_id != identity) {
        log::write(log::kWarn, kExchangeTarget, "Refreshed authentication response changed the user identity");
        co_return best(stored);
    }
    auto domains = checks::check_token(fresh.user_token, identity, remote_domain, now);
    if (!domains) co_return best(stored);
    std::string keep = fresh.refresh_token && !fresh.refresh_token->empty() ? *fresh.refresh_token : lease.refresh_token;
    std::string new_token = fresh.user_token;
    auto stored_result =
        co_await store().store_refreshed_token(std::move(lease), fresh.user_token, std::move(keep), std::move(*domains));
    if (!stored_result) {
        log::write(log::kWarn, kExchangeTarget, "Failed to store refreshed authentication token: {}",
                   stored_result.error().to_string());
        co_return best(stored);
    }
    if (!stored_result->changed) co_return new_token;
    if (checks::check_token(stored_result->current_token, identity, remote_domain, now))
        co_return stored_result->current_token;
    co_return std::string();
}

// ---------------------------------------------------------------- the exchange

Task<std::expected<std::string, TransportError>> Exchange::exchange_for_repository(std::string remote_domain,
                                                                                 std::string auth_url,
                                                                                 std::string identity,
                                                                                 RepositoryId repository) {
    if (auth_url.empty()) {
        log::write(log::kDebug, kExchangeTarget, "No auth url, unable to perform authz exchange");
        co_return varn_error_set::fail(kind::NotSupported{"No authentication configured on server"});
    }
    if (identity.empty()) {
        log::write(log::kDebug, kExchangeTarget, "No identity, unable to perform authz exchange");
        co_return varn_error_set::fail(kind::NotAuthenticated{});
    }
    std::string user_domain = jwt::remote_domain_or_empty(auth_url);
    std::string hex = repository_hex(repository);
    CacheKey key{auth_url, identity, hex, remote_domain};
    std::string resource_key = auth_url + "/" + hex;
    auto key_text = [&] {
        return fmt::format("({}, {}, {}, {})", quote_text(std::get<0>(key)), quote_text(std::get<1>(key)),
                           quote_text(std::get<2>(key)), quote_text(std::get<3>(key)));
    };

    auto cache = co_await cache_.lock();
    std::string text;
    if (auto it = cache->find(key); it != cache->end()) text = it->second;
    if (text.empty()) {
        auto stored = co_await store().load_user_token_checked(remote_domain, resource_key, identity);
        if (stored) text = std::move(*stored);
    }
    if (!text.empty()) {
        auto claims = jwt::decode_claims(text);
        if (!claims) {
            log::write(log::kWarn, kExchangeTarget, "Invalid authz token found for {}", key_text());
        } else if (checks::token_expired(claims->exp_ms, now_millis())) {
            log::write(log::kDebug, kExchangeTarget, "Authz token for {} has expired", key_text());
        } else {
            (*cache)[key] = text;
            co_return text;
        }
    }

    log::write(log::kDebug, kJwtTarget, "Get user {} info from {}", identity, auth_url);
    auto user = co_await store().load_user_token_checked(user_domain, auth_url, identity);
    std::optional<jwt::TokenUserInfo> user_claims;
    if (user) user_claims = jwt::decode_claims(*user);
    if (!user_claims) {
        log::write(log::kDebug, kExchangeTarget, "Not authenticated, unable to perform authz exchange");
        co_return varn_error_set::fail(kind::NotAuthenticated{});
    }
    if (!options_.endpoint_for_url)
        co_return std::unexpected(TransportError::internal("No auth provider").context(
            "Unable to connect to auth exchange endpoint"));
    auto provider = options_.endpoint_for_url(auth_url);
    if (!provider) co_return std::unexpected(std::move(provider.error()).context("Unable to connect to auth exchange endpoint"));
    auto answer = co_await (*provider)->exchange_user_token_for_repository(auth_url, user_claims->token, repository);
    if (!answer) {
        if (answer.error().is<kind::NotAuthorized>()) co_return varn_error_set::fail(kind::NotAuthorized{});
        co_return std::unexpected(TransportError(varn_error_set::foreign_error(std::move(answer.error()), "Failed to exchange token")));
    }
    if (answer->empty()) co_return std::unexpected(TransportError::internal("Empty token response"));
    auto parsed = jwt::parse_claims(*answer);
    if (!parsed) co_return std::unexpected(TransportError(varn_error_set::foreign_error(parsed.error(), "Could not decode token")));
    if (auto fit = jwt::check_audience(parsed->second, remote_domain); !fit) {
        log::write(log::kWarn, kExchangeTarget, "{}", fit.error().to_string());
        co_return std::unexpected(TransportError(
            varn_error_set::foreign_error(std::move(fit.error()), "The token is not suitable for what you intend to do")));
    }
    (*cache)[key] = *answer;
    auto stored = co_await store().store_user_token(jwt::claimed_domains(parsed->second), resource_key, identity,
                                                    *answer, std::nullopt);
    if (!stored) log::write(log::kWarn, kExchangeTarget, "Failed to store token: {}", stored.error().to_string());
    co_return std::move(*answer);
}

Task<void> Exchange::clear_cache() {
    auto cache = co_await cache_.lock();
    cache->clear();
}

// ---------------------------------------------------------------- user ids

Task<std::expected<std::string, TransportError>> Exchange::resolve_user_id(std::string auth_url, std::string identity,
                                                                         RepositoryId repository,
                                                                         std::string user_name) {
    log::write(log::kDebug, kUserInfoTarget, "Get authorization token for identity {} using auth url {}", identity,
               auth_url);
    std::string domain = jwt::remote_domain_or_empty(auth_url);
    auto token = co_await exchange_for_repository(domain, auth_url, identity, repository);
    if (!token) co_return std::unexpected(std::move(token.error()).context("Failed authorization token exchange"));
    if (!options_.endpoint_for_url)
        co_return std::unexpected(TransportError::internal("No auth provider").context("Unable to connect to auth info endpoint"));
    auto provider = options_.endpoint_for_url(auth_url);
    if (!provider) co_return std::unexpected(std::move(provider.error()).context("Unable to connect to auth info endpoint"));
    log::write(log::kDebug, kUserInfoTarget, "Start user id request for {} on repository {}", user_name,
               repository_hex(repository));
    auto answer = co_await (*provider)->get_user_id(auth_url, std::move(*token), repository, user_name);
    if (!answer) {
        log::write(log::kDebug, kUserInfoTarget, "User id request returned error {}, resolving to user name",
                   answer.error().to_string());
        co_return user_name;
    }
    if (!*answer) {
        log::write(log::kDebug, kUserInfoTarget, "User id request for {} returned nothing, resolving to user name",
                   user_name);
        co_return user_name;
    }
    log::write(log::kDebug, kUserInfoTarget, "User info query successful, {} resolved to user id {}",
               (*answer)->display_name, (*answer)->user_id);
    co_return std::move((*answer)->user_id);
}

}  // namespace varn_transport::auth
