// Shared channels against the loopback remote: endpoint rules, sharing,
// TLS roots, connect failures, reconnection and token holders.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "varn_base/log.hpp"

#include "log_capture.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/client.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

constexpr const char* kEnvironmentGet = "/varn.environment.v1.EnvironmentService/EnvironmentGet";

varn_base::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

using Logs = varn_transport_test::LogCapture;

TEST(Endpoint, RemotesNormaliseToOneUrlPerEndpoint) {
    struct Case {
        const char* remote;
        const char* port_env;  // VARN_GRPC_PORT, null: unset
        const char* url;       // null: invalid
    } cases[] = {
        {"grpc://example.com", nullptr, "http://example.com:41337/"},
        {"grpcs://example.com", nullptr, "https://example.com/"},
        {"varns://example.com:8443/repo", nullptr, "https://example.com:8443/"},
        {"varn://example.com/a/b?x#y", nullptr, "http://example.com:41337/"},
        {"wyv://example.com", nullptr, "http://example.com:41337/"},
        {"wyvs://Example.COM/Repo", nullptr, "https://example.com/"},
        {"https://example.com:443", nullptr, "https://example.com/"},
        {"https://example.com", nullptr, "https://example.com/"},
        // 80 is http's own port: the parser drops it and the default applies
        {"http://example.com:80", nullptr, "http://example.com:41337/"},
        {"grpc://user:pw@example.com:7000/x", nullptr, "http://example.com:7000/"},
        {"grpcs://example.com:8443", "9443", "https://example.com:9443/"},
        {"grpc://example.com:1", "+12", nullptr},
        {"grpc://example.com", "99999", nullptr},
        {"grpc://example.com", "abc", nullptr},
        {"not a url", nullptr, nullptr},
        {"grpc:///no-host", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.port_env) vars["VARN_GRPC_PORT"] = c.port_env;
        auto got = normalise_remote(c.remote, env_of(vars));
        if (c.url) {
            ASSERT_TRUE(got.has_value()) << c.remote << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.url) << c.remote;
        } else {
            ASSERT_FALSE(got.has_value()) << c.remote << " gave " << *got;
            EXPECT_TRUE(got.error().is<kind::Internal>());
            EXPECT_NE(got.error().to_string().find(fmt::format("remote {} is invalid", c.remote)), std::string::npos)
                << got.error().to_string();
        }
    }
}

TEST(Endpoint, KeepAliveValues) {
    struct Case {
        std::optional<std::string> text;
        std::optional<uint64_t> secs;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"15", 15},          {"+15", 15},          {"0", 0},
        {"15s", std::nullopt},        {"-5", std::nullopt}, {"+", std::nullopt},  {"-", std::nullopt},
        {"", std::nullopt},           {" 5", std::nullopt}, {"++5", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},  {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_keep_alive(c.text), c.secs) << c.text.value_or("<unset>");
}

TEST(Endpoint, UserAgentIsFixedOnce) {
    // Whether this call fixes it depends on what ran before; the second
    // never does, and the value stays.
    (void)set_user_agent("brevolt-test/1");
    std::string fixed = user_agent();
    EXPECT_FALSE(set_user_agent("other/2"));
    EXPECT_EQ(user_agent(env_of({{"VARN_USER_AGENT", "from-env"}})), fixed);
}

class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        settings.env = env_of({{"SSL_CERT_FILE", remote->ca_file().string()}});
    }
    void TearDown() override {
        rt.run(clear_channel_registry());
        remote.reset();
    }

    std::expected<std::shared_ptr<SharedChannel>, TransportError> connect(std::string url, bool share = true,
                                                                          std::weak_ptr<ConnectionLink> link = {}) {
        return *rt.run(connect_channel(std::move(url), std::move(link), share, settings));
    }
    std::string h2c(std::string_view scheme = "grpc", std::string_view host = "127.0.0.1") {
        return fmt::format("{}://{}:{}", scheme, host, remote->h2c_port());
    }
    std::string tls(std::string_view scheme = "grpcs", std::string_view host = "127.0.0.1") {
        return fmt::format("{}://{}:{}", scheme, host, remote->tls_port());
    }
    // One environment call on the channel; the peer the remote saw.
    std::string peer_of(const std::shared_ptr<SharedChannel>& shared) {
        size_t before = remote->call_count();
        auto r = rt.run(unary(shared->channel(), kEnvironmentGet, {}, varn_base::Bytes()));
        EXPECT_TRUE(r->has_value());
        auto calls = remote->calls();
        EXPECT_EQ(calls.size(), before + 1);
        return calls.back().peer;
    }

    // Runs `t` while moving the manual clock on: to the next timer when one
    // waits, else by small steps (a connect that hangs looks at its deadline
    // without a timer).
    template <class T>
    T run_advancing(Task<T> t) {
        auto h = rt.spawn(std::move(t));
        while (!h.is_finished()) {
            if (rt.clock->pending_timers() > 0) {
                rt.clock->advance_to_next();
            } else {
                rt.clock->advance(std::chrono::milliseconds(100));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return *std::move(h).wait();
    }

    varn_testing::TestRuntime rt;
    std::unique_ptr<varn_testing::TestRemote> remote;
    std::shared_ptr<varn_testing::RemoteServices> services;
    ChannelSettings settings;
};

TEST_F(Channels, PlainAndTlsEndpointsConnectAndCall) {
    for (const auto& url : {h2c("grpc"), h2c("wyv"), h2c("varn"), tls("grpcs"), tls("varns"), tls("https", "localhost")}) {
        auto shared = connect(url);
        ASSERT_TRUE(shared.has_value()) << url << ": " << shared.error().to_string();
        EXPECT_EQ((*shared)->generation(), 1u);
        std::string peer = peer_of(*shared);
        EXPECT_EQ(remote->calls().back().tls, url.find("s://") != std::string::npos) << url;
        EXPECT_FALSE(peer.empty());
    }
}

TEST_F(Channels, PortVariableWinsOverTheUrl) {
    settings.env = env_of({{"VARN_GRPC_PORT", std::to_string(remote->h2c_port())}});
    auto shared = connect("grpc://127.0.0.1:1/x");
    ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
    EXPECT_EQ((*shared)->url(), fmt::format("http://127.0.0.1:{}/", remote->h2c_port()));
    peer_of(*shared);
}

TEST_F(Channels, HostCaseAndPathShareOneChannelAndOneConnection) {
    auto a = connect(h2c("grpc", "LOCALHOST") + "/repo-a");
    auto b = connect(h2c("wyv", "localhost") + "/repo-b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(peer_of(*a), peer_of(*b));

    auto own = connect(h2c("grpc", "localhost"), /*share=*/false);
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(own->get(), a->get());
    EXPECT_NE(peer_of(*own), peer_of(*a));
    // The registry still hands out the first one.
    auto again = connect(h2c("grpc", "localhost"));
    EXPECT_EQ(again->get(), a->get());
}

TEST_F(Channels, ConcurrentSharedConnectsOpenOneChannel) {
    auto one = rt.spawn(connect_channel(h2c(), {}, true, settings));
    auto two = rt.spawn(connect_channel(h2c(), {}, true, settings));
    auto a = *std::move(one).wait();
    auto b = *std::move(two).wait();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
}

TEST_F(Channels, ChannelsGoneFromClientsAreOpenedAgain) {
    auto first = connect(h2c());
    ASSERT_TRUE(first.has_value());
    std::weak_ptr<SharedChannel> weak = *first;
    first = std::unexpected(TransportError::internal("dropped"));
    EXPECT_TRUE(weak.expired());
    auto second = connect(h2c());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->generation(), 1u);
}

TEST_F(Channels, ConnectFailuresAreDisconnectedAndPublishNothing) {
    Logs logs;
    auto refused = connect(fmt::format("grpc://127.0.0.1:{}", remote->refused_port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<kind::Disconnected>());
    EXPECT_EQ(logs.count(fmt::format("gRPC connection to http://127.0.0.1:{}/ failed: ", remote->refused_port())), 1u);

    // A server whose certificate the roots do not cover.
    settings.env = env_of({{"SSL_CERT_FILE", remote->untrusted_ca_file().string()}});
    auto untrusted = connect(tls());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().is<kind::Disconnected>());

    // No roots at all: TLS cannot be configured.
    settings.env = env_of({{"SSL_CERT_FILE", "/nonexistent/roots.pem"}});
    auto no_roots = connect(tls());
    ASSERT_FALSE(no_roots.has_value());
    EXPECT_TRUE(no_roots.error().is<kind::Internal>());
    EXPECT_NE(no_roots.error().to_string().find("configuring TLS for https://127.0.0.1:"), std::string::npos)
        << no_roots.error().to_string();

    // The trusted roots still connect: nothing failed was published.
    settings.env = env_of({{"SSL_CERT_FILE", remote->ca_file().string()}});
    auto good = connect(tls());
    ASSERT_TRUE(good.has_value()) << good.error().to_string();
}

TEST_F(Channels, SilentPortTimesOutAfterFiveSecondsOfTheClock) {
    auto start = rt.clock->now();
    auto h = rt.spawn(connect_channel(fmt::format("grpc://127.0.0.1:{}", remote->silent_port()), {}, true, settings));
    while (!h.is_finished()) {
        rt.clock->advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = *std::move(h).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<kind::Disconnected>());
    EXPECT_GE(rt.clock->now() - start, std::chrono::seconds(5));
}

TEST_F(Channels, ReconnectOncePerGenerationAndOlderCallersGetTheCurrentChannel) {
    Logs logs;
    auto shared = connect(h2c());
    ASSERT_TRUE(shared.has_value());
    auto first = rt.run(reconnect(*shared, 1));
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*shared)->generation(), 2u);
    EXPECT_EQ(logs.count("Reconnecting to http://127.0.0.1:"), 1u);
    EXPECT_EQ(logs.count("(1 -> 2)"), 1u);
    EXPECT_EQ(logs.count("Reconnected to http://127.0.0.1:"), 1u);

    // A caller that saw generation 1 gets the new channel without an attempt.
    auto late = rt.run(reconnect(*shared, 1));
    ASSERT_TRUE(late->has_value());
    EXPECT_EQ((*shared)->generation(), 2u);
    EXPECT_EQ(logs.count("Reconnecting to"), 1u);
    peer_of(*shared);

    // Two callers failing on generation 2 together: one reconnection.
    auto a = rt.spawn(reconnect(*shared, 2));
    auto b = rt.spawn(reconnect(*shared, 2));
    EXPECT_TRUE((*std::move(a).wait()).has_value());
    EXPECT_TRUE((*std::move(b).wait()).has_value());
    EXPECT_EQ((*shared)->generation(), 3u);
    EXPECT_EQ(logs.count("Reconnecting to"), 2u);
}

TEST_F(Channels, TenFailedReconnectsKillTheChannelAndFailItsConnection) {
    auto link = std::make_shared<ConnectionLink>();
    auto shared = connect(h2c(), true, link);
    ASSERT_TRUE(shared.has_value());
    remote->stop();
    Logs logs;
    auto start = rt.clock->now();
    auto r = run_advancing(reconnect(*shared, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<kind::Disconnected>());
    EXPECT_EQ((*shared)->generation(), 0u);
    EXPECT_TRUE(link->failed.load());
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(logs.count(fmt::format("attempt {} / 10", n)), 1u) << n;
    EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
    // Nine waits: 1+2+4+8+16+30*4 = 151 s before jitter. (The clock also
    // moves in steps while attempts connect, so only the floor is exact.)
    EXPECT_GE(rt.clock->now() - start, std::chrono::seconds(151));

    // Dead for good: at once, no attempt.
    auto again = rt.run(reconnect(*shared, 1));
    EXPECT_TRUE((*again).error().is<kind::Disconnected>());
    EXPECT_EQ(logs.count("attempt 1 / 10"), 1u);
}

TEST_F(Channels, DeadChannelIsNotHandedOutAgain) {
    auto first = connect(h2c());
    ASSERT_TRUE(first.has_value());
    // Kill it by a reconnect that cannot succeed: point it at the refused port.
    auto link = std::make_shared<ConnectionLink>();
    auto doomed = connect(fmt::format("grpc://127.0.0.1:{}", remote->h2c_port()), true, link);
    ASSERT_EQ(doomed->get(), first->get());
    remote->stop();
    (void)run_advancing(reconnect(*first, 1));
    ASSERT_TRUE((*first)->dead());
    // The connection that reused it through the registry is not the opener.
    EXPECT_FALSE(link->failed.load());
    auto next = run_advancing(connect_channel(h2c(), {}, true, settings));
    ASSERT_FALSE(next.has_value());  // the remote is gone: a new connect was tried
    EXPECT_TRUE(next.error().is<kind::Disconnected>());
}

// ------------------------------------------------------------ token holders

struct FakeAuthorizer {
    std::atomic<int> calls{0};
    std::mutex mu;
    std::map<std::string, auth::IdentityAuthorization> by_identity;  // "" : the search's answer
    std::vector<std::string> asked;
};

Task<auth::IdentityAuthorization> fake_authorize(std::shared_ptr<FakeAuthorizer> f, auth::RepositoryId,
                                                 std::string, std::string, std::string identity) {
    f->calls.fetch_add(1);
    std::lock_guard lk(f->mu);
    f->asked.push_back(identity);
    auto it = f->by_identity.find(identity);
    co_return it == f->by_identity.end() ? auth::IdentityAuthorization{} : it->second;
}

Authorize authorize_with(std::shared_ptr<FakeAuthorizer> f) {
    return [f](auth::RepositoryId r, std::string a, std::string h, std::string i) {
        return fake_authorize(f, r, std::move(a), std::move(h), std::move(i));
    };
}

TEST_F(Channels, HoldersAreSharedPerKeyRefreshedAndForgotten) {
    auto fake = std::make_shared<FakeAuthorizer>();
    fake->by_identity[""] = {"user-1", "repo-1", "alice"};
    fake->by_identity["alice"] = {"user-1", "repo-1", "alice"};
    settings.authorize = authorize_with(fake);
    auto shared = *connect(h2c());
    const auth::RepositoryId repo = {1};

    auto a = *rt.run(authorized_call(shared, repo, "https://auth", ""));
    auto b = *rt.run(authorized_call(shared, repo, "https://auth", ""));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(fake->calls.load(), 1);
    EXPECT_EQ(a->repository_token(), "repo-1");
    // Another identity, another repository: other holders.
    auto c = *rt.run(authorized_call(shared, repo, "https://auth", "alice"));
    auto d = *rt.run(authorized_call(shared, auth::RepositoryId{2}, "https://auth", ""));
    EXPECT_NE(c.get(), a.get());
    EXPECT_NE(d.get(), a.get());
    EXPECT_EQ(fake->calls.load(), 3);

    // A minute later the holder refreshes with the identity it was given;
    // an empty answer keeps the previous tokens.
    {
        std::lock_guard lk(fake->mu);
        fake->by_identity["alice"] = {"user-2", "", "alice"};
        fake->asked.clear();
    }
    rt.clock->wait_for_timers(3);
    d.reset();  // nobody holds this one: its task is stopped, it never asks
    rt.clock->advance(std::chrono::seconds(60));
    varn_testing::wait_until([&] { return c->user_token() == "user-2"; });
    EXPECT_EQ(c->repository_token(), "repo-1");
    // Holders a and c refresh (a's search found alice, so it asks for her);
    // d's task ends without asking.
    varn_testing::wait_until([&] { return fake->calls.load() >= 5; });
    {
        std::lock_guard lk(fake->mu);
        EXPECT_EQ(fake->asked, (std::vector<std::string>{"alice", "alice"}));
    }
    // A holder nobody holds is authorized afresh (once both tasks sleep
    // again, they hold no holder).
    varn_testing::wait_until([&] { return rt.clock->pending_timers() == 2; });
    a.reset();
    b.reset();
    auto e = *rt.run(authorized_call(shared, repo, "https://auth", ""));
    EXPECT_EQ(e->user_token(), "user-1");
}

}  // namespace
