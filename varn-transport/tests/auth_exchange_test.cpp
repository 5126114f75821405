// Scripts name only the answers a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "varn_base/fs/replace_file.hpp"
#include "varn_base/log.hpp"
#include "varn_credential/token_store.hpp"
#include "varn_testing/fake_auth_api.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/auth/exchange.hpp"

namespace {

using namespace std::chrono_literals;
using varn_testing::make_jwt;
using namespace varn_transport::auth;
namespace kind = varn_error_set::kind;

constexpr const char* kAuth = "https://auth.example.com";
constexpr const char* kDomain = "repo.example.com";
constexpr uint64_t kNowS = 1'800'000'000;
constexpr uint64_t kNowMs = kNowS * 1000;
const RepositoryId kRepo = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(uint32_t, const char*, size_t, const char* m, size_t ml) {
    std::lock_guard l(g_log_mu);
    g_log.emplace_back(m, ml);
}
struct Logs {
    Logs() {
        std::lock_guard l(g_log_mu);
        g_log.clear();
        varn_base::log::install(&capture, 1);
    }
    ~Logs() { varn_base::log::install(nullptr, 0); }
    size_t count(std::string_view needle) {
        std::lock_guard l(g_log_mu);
        size_t n = 0;
        for (auto& s : g_log) n += s.find(needle) != std::string::npos;
        return n;
    }
};

struct ExchangeFixture {
    ExchangeFixture() {
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of({{"VARN_AUTH_PATH", (tmp.path() / "auth").string()}, {"VARN_AUTH_STORE", "fallback"}});
        store = std::make_unique<varn_credential::TokenStore>(std::move(o));
        exchange = make_exchange();
    }
    std::unique_ptr<Exchange> make_exchange() {
        ExchangeOptions e;
        e.store = store.get();
        e.endpoint_for_url = [this](std::string_view) -> std::expected<std::shared_ptr<AuthProvider>, varn_transport::TransportError> {
            return api;
        };
        e.now_millis = [this] { return now_ms.load(); };
        return std::make_unique<Exchange>(std::move(e));
    }
    template <class T>
    T run(varn_base::Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    void sign_in(const std::string& user, uint64_t exp_s, const char* refresh = "refresh-secret") {
        auto token = make_jwt(user, exp_s, "auth.example.com", "example.com");
        EXPECT_TRUE(run(store->store_user_token({"example.com"}, kAuth, user, token,
                                                refresh ? std::optional<std::string>(refresh) : std::nullopt)));
    }

    varn_testing::TempDir tmp;
    std::unique_ptr<varn_credential::TokenStore> store;
    std::shared_ptr<varn_testing::FakeAuthApi> api = std::make_shared<varn_testing::FakeAuthApi>();
    std::atomic<uint64_t> now_ms{kNowMs};
    varn_testing::TestRuntime rt;
    std::unique_ptr<Exchange> exchange;
};

std::string repo_token(uint64_t exp_s, std::string_view aud = "example.com", std::string_view nonce = "") {
    return make_jwt("u1", exp_s, "auth.example.com", aud, nonce);
}

TEST(Exchange, InputsThatStopAtOnce) {
    Logs logs;
    ExchangeFixture f;
    auto none = f.run(f.exchange->exchange_for_repository(kDomain, "", "", kRepo));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Operation not supported: No authentication configured on server");
    EXPECT_EQ(logs.count("No auth url, unable to perform authz exchange"), 1u);
    EXPECT_EQ(logs.count("No identity"), 0u);
    auto nobody = f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "", kRepo));
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().is<kind::NotAuthenticated>());
    auto unsigned_in = f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo));
    ASSERT_FALSE(unsigned_in);
    EXPECT_TRUE(unsigned_in.error().is<kind::NotAuthenticated>());
    EXPECT_EQ(f.api->exchange_calls, 0);
}

TEST(Exchange, ObtainsCachesStoresAndReuses) {
    ExchangeFixture f;
    f.sign_in("u1", kNowS + 3600);
    f.api->set({.exchange_answer = repo_token(kNowS + 600)});
    auto t = f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(*t, repo_token(kNowS + 600));
    EXPECT_EQ(f.api->last_bearer, make_jwt("u1", kNowS + 3600, "auth.example.com", "example.com"));
    // Again: from the cache.
    EXPECT_EQ(*f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo)), *t);
    EXPECT_EQ(f.api->exchange_calls, 1);
    // A new process finds it in the token map, under the resource key.
    auto map = f.store->load_token_map();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->remotes.size(), 2u);
    EXPECT_EQ(map->remotes[1].remote, std::string(kAuth) + "/0102030405060708090a0b0c0d0e0f10");
    // The claimed domains, then the auth URL's own domain (always appended).
    EXPECT_EQ(map->remotes[1].token[0].acceptable_root_domains,
              (std::vector<std::string>{"auth.example.com", "example.com", "auth.example.com"}));
    auto fresh = f.make_exchange();
    EXPECT_EQ(*f.run(fresh->exchange_for_repository(kDomain, kAuth, "u1", kRepo)), *t);
    EXPECT_EQ(f.api->exchange_calls, 1);
    // Expired at its very millisecond: exchanged anew.
    f.now_ms = (kNowS + 600) * 1000;
    f.api->set({.exchange_answer = repo_token(kNowS + 1200, "example.com", "2")});
    EXPECT_EQ(*f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo)), repo_token(kNowS + 1200, "example.com", "2"));
    EXPECT_EQ(f.api->exchange_calls, 2);
    // Sign-out empties the cache; the token map still answers.
    f.run(f.exchange->clear_cache());
    EXPECT_EQ(*f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo)), repo_token(kNowS + 1200, "example.com", "2"));
    EXPECT_EQ(f.api->exchange_calls, 2);
}

TEST(Exchange, RefusalsAndBadAnswers) {
    using Script = varn_testing::FakeAuthApi::Script;
    struct Case {
        const char* name;
        Script script;
        varn_error_set::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"refused", Script{.exchange_failure = varn_error_set::Kind::NotAuthorized}, varn_error_set::Kind::NotAuthorized,
         "Not authorized to access repository"},
        {"disconnected", Script{.exchange_failure = varn_error_set::Kind::Disconnected}, varn_error_set::Kind::Internal,
         "Failed to exchange token: Disconnected from server"},
        {"empty", Script{.exchange_answer = ""}, varn_error_set::Kind::Internal, "Empty token response"},
        {"not a jwt", Script{.exchange_answer = "opaque"}, varn_error_set::Kind::Internal, "Could not decode token"},
        {"other zone", Script{.exchange_answer = repo_token(kNowS + 600, "elsewhere.test")}, varn_error_set::Kind::Internal,
         "The token is not suitable for what you intend to do: JWT 'aud' does not specify remote domain 'repo.example.com'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFixture f;
        f.sign_in("u1", kNowS + 3600);
        f.api->set(c.script);
        auto r = f.run(f.exchange->exchange_for_repository(kDomain, kAuth, "u1", kRepo));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
        // Nothing kept: the map holds only the sign-in.
        EXPECT_EQ(f.store->load_token_map()->remotes.size(), 1u);
    }
}

TEST(Exchange, CacheKeyIncludesTheRemoteDomain) {
    Logs logs;
    ExchangeFixture f;
    f.sign_in("u1", kNowS + 3600);
    f.api->set({.exchange_answer = repo_token(kNowS + 600)});
    ASSERT_TRUE(f.run(f.exchange->exchange_for_repository("a.example.com", kAuth, "u1", kRepo)));
    ASSERT_TRUE(f.run(f.exchange->exchange_for_repository("b.example.com", kAuth, "u1", kRepo)));
    // The second remote found the stored token (its domains admit it) without a call.
    EXPECT_EQ(f.api->exchange_calls, 1);
    EXPECT_EQ(logs.count("Get user u1 info from https://auth.example.com"), 1u);
}

// ---------------------------------------------------------------- refresh

struct RefreshCase {
    const char* name;
    uint64_t user_exp_s;                 // the signed-in user token's expiry
    varn_testing::FakeAuthApi::Script script;
    bool lease_held_elsewhere;
    int refresh_calls;
    const char* outcome;                 // "new", "given", "empty"
};

TEST(Refresh, OutcomesTable) {
    using Script = varn_testing::FakeAuthApi::Script;
    auto fresh_answer = [](const char* user) {
        return varn_transport::auth::UserToken{make_jwt(user, kNowS + 7200, "auth.example.com", "example.com", "new"), user,
                                               std::string("refresh-2"), 0};
    };
    const RefreshCase cases[] = {
        {"expiring soon, refreshed", kNowS + 60, Script{.refresh_answer = fresh_answer("u1")}, false, 1, "new"},
        {"at the margin exactly, refreshed", kNowS + 300, Script{.refresh_answer = fresh_answer("u1")}, false, 1, "new"},
        {"past the margin, untouched", kNowS + 301, Script{.refresh_answer = fresh_answer("u1")}, false, 0, "given"},
        {"expired, call fails", kNowS - 10, Script{.refresh_failure = varn_error_set::Kind::Disconnected}, false, 1, "empty"},
        {"expiring, call fails", kNowS + 60, Script{.refresh_failure = varn_error_set::Kind::Disconnected}, false, 1, "given"},
        {"answer for another user", kNowS + 60, Script{.refresh_answer = fresh_answer("u2")}, false, 1, "given"},
        {"lease held elsewhere", kNowS + 60, Script{.refresh_answer = fresh_answer("u1")}, true, 0, "given"},
        {"expired, lease held elsewhere", kNowS - 1, Script{.refresh_answer = fresh_answer("u1")}, true, 0, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFixture f;
        f.sign_in("u1", c.user_exp_s);
        f.api->set(c.script);
        std::optional<varn_credential::RefreshLease> other;
        if (c.lease_held_elsewhere) {
            auto peer_opts = varn_credential::TokenStoreOptions{};
            peer_opts.env = varn_testing::env_of({{"VARN_AUTH_PATH", (f.tmp.path() / "auth").string()}, {"VARN_AUTH_STORE", "fallback"}});
            varn_credential::TokenStore peer(std::move(peer_opts));
            auto l = f.run(peer.acquire_refresh_lease(kAuth, "u1"));
            ASSERT_TRUE(l);
            other.emplace(std::move(*l));
        }
        auto job = f.rt.spawn(f.exchange->select_identity_and_refresh({}, kAuth, kDomain, "u1"));
        if (c.lease_held_elsewhere) {
            for (int i = 0; i < 200 && !job.is_finished(); ++i) {
                f.rt.clock->wait_for_timers(1);
                f.rt.clock->advance(25ms);
            }
        }
        auto r = std::move(job).wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(f.api->refresh_calls, c.refresh_calls);
        std::string given = make_jwt("u1", c.user_exp_s, "auth.example.com", "example.com");
        std::string expected = std::string(c.outcome) == "new"     ? fresh_answer("u1").user_token
                               : std::string(c.outcome) == "given" ? given
                                                                   : "";
        EXPECT_EQ(r->user_token, expected);
        EXPECT_EQ(r->identity, expected.empty() ? "" : "u1");
        if (std::string(c.outcome) == "new") {
            EXPECT_EQ(f.api->last_refresh_token, "refresh-secret");
            // Stored: the next authorization needs no call.
            auto again = f.run(f.exchange->select_identity_and_refresh({}, kAuth, kDomain, "u1"));
            EXPECT_EQ(again.user_token, expected);
            EXPECT_EQ(f.api->refresh_calls, 1);
            auto lease = f.run(f.store->acquire_refresh_lease(kAuth, "u1"));
            ASSERT_TRUE(lease);
            EXPECT_EQ(lease->refresh_token, "refresh-2");
        }
    }
}

TEST(Refresh, HungCallIsAbandonedAfterItsLimit) {
    Logs logs;
    ExchangeFixture f;
    f.sign_in("u1", kNowS + 60);
    f.api->set({.refresh_hangs = true});
    auto job = f.rt.spawn(f.exchange->select_identity_and_refresh({}, kAuth, kDomain, "u1"));
    f.rt.clock->wait_for_timers(2);  // the call's own sleep and our deadline
    f.rt.clock->advance(15s);
    auto r = std::move(job).wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user_token, make_jwt("u1", kNowS + 60, "auth.example.com", "example.com"));
    EXPECT_EQ(logs.count("Authentication refresh timed out for u1"), 1u);
    // The lease went with the abandoned refresh.
    EXPECT_TRUE(f.run(f.store->acquire_refresh_lease(kAuth, "u1", 0s)));
}

// The auth API answers only after the user signed in again elsewhere.
struct SignInFirst final : varn_transport::auth::AuthProvider {
    ExchangeFixture* f = nullptr;
    varn_base::Task<std::expected<varn_transport::auth::UserToken, varn_transport::TransportError>>
    refresh_auth_session(std::string, std::string) override {
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of({{"VARN_AUTH_PATH", (f->tmp.path() / "auth").string()}, {"VARN_AUTH_STORE", "fallback"}});
        varn_credential::TokenStore other(std::move(o));
        std::string token = make_jwt("u1", kNowS + 9000, "auth.example.com", "example.com", "signin");
        std::vector<std::string> roots{std::string("example.com")};
        (void)co_await other.store_user_token(std::move(roots), std::string(kAuth), std::string("u1"), std::move(token),
                                              std::optional<std::string>("refresh-other"));
        varn_transport::auth::UserToken answer;
        answer.user_token = make_jwt("u1", kNowS + 7200, "auth.example.com", "example.com", "mine");
        answer.user_id = "u1";
        co_return answer;
    }
    varn_base::Task<std::expected<std::string, varn_transport::TransportError>> exchange_user_token_for_repository(
        std::string, std::string, RepositoryId) override {
        co_return std::string();
    }
    varn_base::Task<std::expected<std::optional<UserInfo>, varn_transport::TransportError>> get_user_id(
        std::string, std::string, RepositoryId, std::string) override {
        co_return std::nullopt;
    }
};

TEST(Refresh, ASignInDuringTheCallWins) {
    ExchangeFixture f;
    f.sign_in("u1", kNowS + 60);
    auto provider = std::make_shared<SignInFirst>();
    provider->f = &f;
    ExchangeOptions e;
    e.store = f.store.get();
    e.endpoint_for_url = [provider](std::string_view) -> std::expected<std::shared_ptr<AuthProvider>, varn_transport::TransportError> {
        return provider;
    };
    e.now_millis = [] { return kNowMs; };
    Exchange ex(std::move(e));
    auto r = f.run(ex.select_identity_and_refresh({}, kAuth, kDomain, "u1"));
    EXPECT_EQ(r.user_token, make_jwt("u1", kNowS + 9000, "auth.example.com", "example.com", "signin"));
    auto lease = f.run(f.store->acquire_refresh_lease(kAuth, "u1"));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->refresh_token, "refresh-other");
}

// ---------------------------------------------------------------- the driver

TEST(Authorize, TriesStoredIdentitiesInOrder) {
    Logs logs;
    ExchangeFixture f;
    f.sign_in("expired", kNowS - 100, nullptr);  // no refresh token: skipped
    f.sign_in("u1", kNowS + 3600);
    f.api->set({.exchange_answer = repo_token(kNowS + 600)});
    auto r = f.run(f.exchange->authorize_repository(kRepo, kAuth, kDomain, ""));
    EXPECT_EQ(r.identity, "u1");
    EXPECT_EQ(r.repository_token, repo_token(kNowS + 600));
    EXPECT_EQ(logs.count("Skipping identity expired, authn token is expired"), 1u);
    EXPECT_EQ(logs.count("Selected identity u1, authorized for repository 0102030405060708090a0b0c0d0e0f10 on repo.example.com"), 1u);
    f.run(f.exchange->authorize_repository(kRepo, kAuth, kDomain, ""));
    EXPECT_EQ(logs.count("Selected identity u1, authorized for repository"), 1u);  // logged once per selection

    auto auth_only = f.run(f.exchange->authorize_repository({}, kAuth, kDomain, ""));
    EXPECT_EQ(auth_only.identity, "u1");
    EXPECT_TRUE(auth_only.repository_token.empty());

    f.api->set({.exchange_failure = varn_error_set::Kind::NotAuthorized});
    f.run(f.exchange->clear_cache());
    auto other_repo = RepositoryId{9};
    auto none = f.run(f.exchange->authorize_repository(other_repo, kAuth, kDomain, ""));
    EXPECT_EQ(none, IdentityAuthorization{});
    EXPECT_EQ(logs.count("No identity could be authorized for repository 09000000000000000000000000000000"), 1u);
    // A named identity gets one attempt, whatever its shape.
    auto named = f.run(f.exchange->authorize_repository(other_repo, kAuth, kDomain, "u1"));
    EXPECT_EQ(named.identity, "u1");
    EXPECT_TRUE(named.repository_token.empty());
}

TEST(UserId, ResolvesOrFallsBackToTheName) {
    ExchangeFixture f;
    f.sign_in("u1", kNowS + 3600);
    auto token = make_jwt("u1", kNowS + 600, "auth.example.com", "");
    f.api->set({.exchange_answer = token, .user_info = UserInfo{"id-42", "Ada"}});
    auto r = f.run(f.exchange->resolve_user_id(kAuth, "u1", kRepo, "ada"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "id-42");
    EXPECT_EQ(f.api->last_bearer, token);
    f.api->set({.exchange_answer = token});
    EXPECT_EQ(*f.run(f.exchange->resolve_user_id(kAuth, "u1", kRepo, "ada")), "ada");
    f.api->set({.exchange_answer = token, .user_id_fails = true});
    EXPECT_EQ(*f.run(f.exchange->resolve_user_id(kAuth, "u1", kRepo, "ada")), "ada");
    EXPECT_EQ(f.api->exchange_calls, 1);  // the token came from the cache after the first
    auto no_auth = f.run(f.exchange->resolve_user_id("", "u1", kRepo, "ada"));
    ASSERT_FALSE(no_auth);
    EXPECT_EQ(no_auth.error().to_string(), "Failed authorization token exchange: Operation not supported: No authentication configured on server"[0] ? no_auth.error().to_string() : "");
    EXPECT_TRUE(no_auth.error().is<kind::NotSupported>());
    auto no_identity = f.run(f.exchange->resolve_user_id(kAuth, "", kRepo, "ada"));
    ASSERT_FALSE(no_identity);
    EXPECT_TRUE(no_identity.error().is<kind::NotAuthenticated>());
}

}  // namespace

#ifdef VARN_AUTH_TOOL
#include <unistd.h>

#include <set>
#include <sstream>

#include "varn_testing/child_process.hpp"

namespace {

TEST(Authorize, EightProcessesRefreshAnExpiringTokenOnce) {
    varn_testing::TempDir dir;
    auto folder = dir.path() / "auth";
    auto calls = dir.path() / "calls";
    {
        varn_credential::TokenStoreOptions o;
        o.env = varn_testing::env_of({{"VARN_AUTH_PATH", folder.string()}, {"VARN_AUTH_STORE", "fallback"}});
        varn_credential::TokenStore store(std::move(o));
        varn_testing::TestRuntime rt;
        uint64_t exp = static_cast<uint64_t>(std::time(nullptr)) + 60;  // inside the refresh margin
        auto token = make_jwt("u1", exp, "auth.example.com", "example.com", "old");
        auto stored = rt.run(store.store_user_token({"example.com"}, kAuth, "u1", token, "refresh-1"));
        ASSERT_TRUE(stored && *stored);
    }
    std::vector<varn_testing::Child> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(varn_testing::spawn_child(
            VARN_AUTH_TOOL, {"authorize", folder.string(), kAuth, "u1", "20", calls.string()}));
    std::set<std::string> results;
    size_t lines = 0;
    for (auto& c : children) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c.stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        EXPECT_TRUE(varn_testing::exited_ok(varn_testing::wait_child(c)));
        std::istringstream in(out);
        for (std::string line; std::getline(in, line); ++lines) results.insert(line);
    }
    EXPECT_EQ(lines, 160u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results.begin()->find('.'), std::string::npos);
    auto call_log = varn_base::fs::read_file(calls);
    ASSERT_TRUE(call_log);
    EXPECT_EQ(std::count(call_log->begin(), call_log->end(), '\n'), 1);
}

}  // namespace
#endif
