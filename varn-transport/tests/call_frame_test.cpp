// The unary call frame against the loopback remote, on a manual clock:
// throttle retries, renewal after a disconnect, maintenance, size limits and
// the metadata each kind of client sends.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "varn_base/log.hpp"

#include "log_capture.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/client.hpp"
#include "varn_transport/grpc/environment_client.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Bytes;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

constexpr const char* kPath = "/varn.environment.v1.EnvironmentService/EnvironmentGet";
constexpr std::string_view kClientTarget = "varn_transport::grpc::revision_client";
const auth::RepositoryId kRepo = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

using Logs = varn_transport_test::LogCapture;

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        remote = varn_testing::TestRemote::start();
        services = varn_testing::RemoteServices::install(*remote);
        auto url = fmt::format("grpc://127.0.0.1:{}", remote->h2c_port());
        shared = **rt.run(connect_channel(url, {}, /*share=*/false, {}));
    }
    void TearDown() override {
        shared.reset();
        remote.reset();
    }

    std::shared_ptr<UnaryClient> client(ClientConfig config, auth::IdentityAuthorization tokens,
                                        auth::RepositoryId repo = kRepo) {
        auto holder = std::make_shared<TokenHolder>("127.0.0.1", std::move(tokens));
        return std::make_shared<UnaryClient>(shared, config, repo, "https://auth", "", std::move(holder));
    }
    static Task<std::expected<Bytes, TransportError>> run_call(std::shared_ptr<UnaryClient> c) {
        co_return co_await c->call(kPath, [] { return Bytes(); }, [] { return std::string("Call line"); });
    }
    // Runs one call, moving the manual clock on whenever a wait is set;
    // returns the outcome and the clock time that passed.
    std::pair<std::expected<Bytes, TransportError>, std::chrono::nanoseconds> call(std::shared_ptr<UnaryClient> c) {
        auto start = rt.clock->now();
        auto h = rt.spawn(run_call(std::move(c)));
        while (!h.is_finished()) {
            if (rt.clock->pending_timers() > 0)
                rt.clock->advance_to_next();
            else
                std::this_thread::yield();
        }
        auto out = *std::move(h).wait();
        return {std::move(out), rt.clock->now() - start};
    }

    ClientConfig revision_config() { return ClientConfig{kClientTarget, kDefaultMaxResponse, TokenKind::Repository, true}; }

    varn_testing::TestRuntime rt;
    std::unique_ptr<varn_testing::TestRemote> remote;
    std::shared_ptr<varn_testing::RemoteServices> services;
    std::shared_ptr<SharedChannel> shared;
};

TEST_F(Frame, ThrottledCallsWaitThenSucceedOrSlowDown) {
    using std::chrono::milliseconds;
    struct Case {
        size_t exhausted;
        bool ok;
        milliseconds min_wait, max_wait;
    } cases[] = {
        {0, true, milliseconds(0), milliseconds(0)},
        {1, true, milliseconds(50), milliseconds(54)},
        {3, true, milliseconds(350), milliseconds(350 + 5 + 10 + 20)},
        // 60 waits: 50..6400 then 52 x 10 s; jitter at most 100 ms each
        {61, false, milliseconds(532'750), milliseconds(532'750 + 60 * 100)},
    };
    for (const auto& c : cases) {
        size_t before = remote->call_count();
        remote->script(varn_testing::Script::fail(kPath, {8, "slow down"}), c.exhausted);
        auto [r, waited] = call(client(revision_config(), {"u", "r", "id"}));
        EXPECT_EQ(r.has_value(), c.ok) << c.exhausted;
        if (!c.ok) {
            EXPECT_TRUE(r.error().is<kind::SlowDown>()) << r.error().to_string();
        }
        EXPECT_EQ(remote->call_count() - before, std::min<size_t>(c.exhausted + 1, 61)) << c.exhausted;
        EXPECT_GE(waited, c.min_wait) << c.exhausted;
        EXPECT_LE(waited, c.max_wait) << c.exhausted;
        // Every attempt sent the same request and metadata.
        auto calls = remote->calls();
        for (size_t i = before + 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].metadata, calls[before].metadata);
    }
}

TEST_F(Frame, StatusesEndTheCallWithoutWaiting) {
    struct Case {
        int code;
        const char* message;
        varn_error_set::Kind kind;
    } cases[] = {
        {5, "missing", varn_error_set::Kind::NotFound},
        {7, "no", varn_error_set::Kind::NotAuthorized},
        {16, "who", varn_error_set::Kind::NotAuthenticated},
        {12, "nope", varn_error_set::Kind::NotSupported},
        {11, "big", varn_error_set::Kind::Oversized},
        {3, "bad", varn_error_set::Kind::Internal},
        {14, "Server is in MAINTENANCE until 5", varn_error_set::Kind::Maintenance},
    };
    for (const auto& c : cases) {
        Logs logs;
        size_t before = remote->call_count();
        remote->script(varn_testing::Script::fail(kPath, {c.code, c.message}));
        auto [r, waited] = call(client(revision_config(), {}));
        ASSERT_FALSE(r.has_value()) << c.code;
        EXPECT_EQ(r.error().kind(), c.kind) << c.code << ": " << r.error().to_string();
        EXPECT_EQ(remote->call_count() - before, 1u) << c.code;
        EXPECT_EQ(waited.count(), 0) << c.code;
        EXPECT_EQ(shared->generation(), 1u) << c.code;
        if (c.code == 14) {
            EXPECT_EQ(logs.count("4 varn_transport::grpc::revision_client Server in maintenance mode: " + std::string(c.message)), 1u);
        }
    }
}

TEST_F(Frame, DisconnectRenewsTheChannelAndRunsANewPass) {
    Logs logs;
    remote->script(varn_testing::Script::fail(kPath, {14, "gone"}));
    auto [r, waited] = call(client(revision_config(), {}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(shared->generation(), 2u);
    EXPECT_EQ(remote->call_count(), 2u);
    EXPECT_EQ(logs.count("2 varn_transport::grpc::revision_client Call line"), 2u);
    auto calls = remote->calls();
    EXPECT_NE(calls[0].peer, calls[1].peer);  // a new connection
}

TEST_F(Frame, RenewalsAreBoundedToThree) {
    remote->script(varn_testing::Script::fail(kPath, {2, "unknown"}), 10);
    auto [r, waited] = call(client(revision_config(), {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<kind::Disconnected>());
    EXPECT_EQ(remote->call_count(), 4u);
    // Only the first renewal connected; later ones took the current channel.
    EXPECT_EQ(shared->generation(), 2u);
}

TEST_F(Frame, NoLogLineIsMadeWhenTheHostDoesNotWantDebug) {
    Logs logs(varn_base::log::kInfo);
    auto [r, waited] = call(client(revision_config(), {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(logs.count("Call line"), 0u);
}

TEST_F(Frame, EachKindOfClientSendsItsToken) {
    const std::string id(reinterpret_cast<const char*>(kRepo.data()), kRepo.size());
    const auth::RepositoryId zero{};
    struct Case {
        const char* what;
        TokenKind token;
        bool ids;
        auth::IdentityAuthorization tokens;
        auth::RepositoryId repo;
        std::optional<std::string> bearer;
        bool sends_ids;
    } cases[] = {
        {"revision", TokenKind::Repository, true, {"user", "repo", "alice"}, kRepo, "Bearer repo", true},
        {"repository", TokenKind::User, false, {"user", "repo", "alice"}, kRepo, "Bearer user", false},
        {"environment", TokenKind::None, false, {"user", "repo", "alice"}, kRepo, std::nullopt, false},
        {"no token", TokenKind::Repository, true, {"user", "", "alice"}, kRepo, std::nullopt, true},
        {"zero id", TokenKind::Repository, true, {"user", "repo", "alice"}, zero, "Bearer repo", false},
    };
    for (const auto& c : cases) {
        size_t before = remote->call_count();
        auto [r, waited] = call(client(ClientConfig{kClientTarget, kDefaultMaxResponse, c.token, c.ids}, c.tokens, c.repo));
        ASSERT_TRUE(r.has_value()) << c.what;
        auto calls = remote->calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& got = calls.back();
        EXPECT_EQ(got.header("authorization"), c.bearer) << c.what;
        if (c.sends_ids) {
            EXPECT_EQ(got.header("varn-partition-bin"), id) << c.what;
            EXPECT_EQ(got.header("wyv-repository-id-bin"), id) << c.what;
        } else {
            EXPECT_FALSE(got.header("varn-partition-bin").has_value()) << c.what;
            EXPECT_FALSE(got.header("wyv-repository-id-bin").has_value()) << c.what;
        }
        EXPECT_FALSE(got.header("x-kavolin-correlation-id").has_value());
    }
}

TEST_F(Frame, AnUnsendableTokenRefusesTheCallBeforeSending) {
    auto [r, waited] = call(client(revision_config(), {"user", "line\nfeed", "alice"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<kind::Internal>());
    EXPECT_NE(r.error().to_string().find("failed to parse metadata value"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(remote->call_count(), 0u);
    EXPECT_EQ(shared->generation(), 1u);
}

TEST_F(Frame, ResponsesAboveTheClientsLimitAreOversized) {
#if defined(__SANITIZE_THREAD__)
    // Under the thread checker the test remote's shutdown after these
    // multi-MiB answers can wait for ever on a server call that never ends;
    // the case runs in the normal and address-checked builds.
    GTEST_SKIP() << "test remote shutdown after large answers under the thread checker";
#endif
    Logs logs;
    remote->script(varn_testing::Script::large(kPath, 5));
    auto [small, w1] = call(client(revision_config(), {}));
    ASSERT_FALSE(small.has_value());
    EXPECT_TRUE(small.error().is<kind::Oversized>());
    EXPECT_NE(small.error().to_string().find("vs. 4194304)"), std::string::npos) << small.error().to_string();

    remote->script(varn_testing::Script::large(kPath, 20));
    auto [lock, w2] = call(client(ClientConfig{kClientTarget, kChannelMaxMessage, TokenKind::Repository, true}, {}));
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_GE(lock->size(), 20u * 1024 * 1024);
}

TEST(Credentials, PlaintextChannelsOffLoopbackCarryNoToken) {
    Logs logs(varn_base::log::kWarn);
    struct Case {
        const char* url;
        bool sent;
    } cases[] = {
        {"http://example.com:41337/", false}, {"http://127.0.0.9:41337/", true}, {"http://[::1]:41337/", true},
        {"http://localhost:41337/", true},    {"https://example.com/", true},
    };
    for (const auto& c : cases) {
        SharedChannel shared(c.url, "", {}, Channel(), {});
        TokenHolder holder("", {"user", "repo", "alice"});
        for (int i = 0; i < 2; ++i) {
            auto md = request_metadata(shared, &holder, ClientConfig{}, kRepo);
            ASSERT_TRUE(md.has_value());
            bool has = std::any_of(md->begin(), md->end(), [](const auto& kv) { return kv.first == "authorization"; });
            EXPECT_EQ(has, c.sent) << c.url;
            EXPECT_EQ(md->size(), c.sent ? 3u : 2u) << c.url;
        }
    }
    // One warning per channel, however many calls.
    EXPECT_EQ(logs.count("Not sending credentials over unencrypted connection to http://example.com:41337/"), 1u);
}

TEST(Holder, UpdateKeepsWhatAnEmptyValueWouldErase) {
    TokenHolder holder("h", {"u1", "r1", "alice"});
    holder.update({"", "r2", ""});
    EXPECT_EQ(holder.snapshot(), (auth::IdentityAuthorization{"u1", "r2", "alice"}));
    holder.update({"u3", "", "bob"});
    EXPECT_EQ(holder.snapshot(), (auth::IdentityAuthorization{"u3", "r2", "bob"}));
}

}  // namespace

namespace {

class Environment : public Frame {};

Task<std::expected<EnvironmentConfig, TransportError>> env_get(std::shared_ptr<EnvironmentClient> c) {
    co_return co_await c->get();
}

TEST_F(Environment, GetReadsTheRecordWithoutCredentials) {
    varn_testing::RemoteServices::Environment env;
    env.auth_url = "https://auth.example.com";
    env.lock_url = "";  // empty: absent
    env.max_query_batch = 250;
    env.compression_mode = 7;  // unknown modes pass through
    services->set_environment(env);
    auto client = std::make_shared<EnvironmentClient>(shared);
    auto r = *rt.run(env_get(client));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->endpoint.has_value());
    EXPECT_EQ(r->endpoint->auth_url, "https://auth.example.com");
    EXPECT_FALSE(r->endpoint->lock_url.has_value());
    EXPECT_TRUE(r->endpoint->storage_url.has_value());  // the remote's own listener
    ASSERT_TRUE(r->config.has_value());
    EXPECT_EQ(r->config->max_query_batch, 250u);
    EXPECT_EQ(r->config->compression_mode, 7);
    auto call = remote->calls().back();
    EXPECT_EQ(call.path, kPath);
    EXPECT_TRUE(call.requests.at(0).empty());
    EXPECT_FALSE(call.header("authorization").has_value());
    EXPECT_FALSE(call.header("varn-partition-bin").has_value());
}

TEST_F(Environment, ZeroBatchIsAbsentAndAnEmptyAnswerIsAnError) {
    varn_testing::RemoteServices::Environment env;
    env.max_query_batch = 0;
    services->set_environment(env);
    auto client = std::make_shared<EnvironmentClient>(shared);
    auto r = *rt.run(env_get(client));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->config.has_value());
    EXPECT_FALSE(r->config->max_query_batch.has_value());
    EXPECT_FALSE(r->config->compression_mode.has_value());

    remote->script(varn_testing::Script::raw(kPath, ""));
    auto empty = *rt.run(env_get(client));
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().is<kind::Internal>());
    EXPECT_NE(empty.error().to_string().find("get: No environment config data in response"), std::string::npos);

    Logs logs(varn_base::log::kWarn);
    remote->script(varn_testing::Script::fail(kPath, {14, "Down for Maintenance"}));
    auto down = *rt.run(env_get(client));
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().is<kind::Maintenance>());
    EXPECT_EQ(logs.count("4 varn_transport::grpc::environment_client Server in maintenance mode: Down for Maintenance"), 1u);
}

}  // namespace
