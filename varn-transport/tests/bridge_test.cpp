// The gRPC bridge against the loopback test remote: unary and streaming
// calls as engine tasks, metadata, the status mapping over the wire,
// cancellation and the release of every call's gRPC state.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "status_cases.hpp"
#include "varn_base/join.hpp"
#include "varn_base/log.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_testing/runtime.hpp"
#include "varn_transport/grpc/call.hpp"
#include "varn_transport/root_certs.hpp"

using namespace varn_transport;
using namespace varn_transport::grpc;
using varn_base::Bytes;
using varn_base::Task;
using varn_testing::RemoteStatus;
using varn_testing::Script;
using varn_testing::ServerCall;
using varn_testing::TestRemote;

namespace {

// What a test compares when its task did not end with a value.
const std::vector<std::string> kTaskFailed{"the task failed"};

constexpr const char* kEcho = "/test.Echo/Unary";
constexpr const char* kStream = "/test.Echo/Stream";

Bytes bytes_of(std::string_view s) {
    return Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Echoes every request message back on the same stream.
class EchoStream final : public varn_testing::MethodHandler {
public:
    void on_request(const std::shared_ptr<ServerCall>& call, std::string request) override {
        call->send("echo:" + request);
    }
};

// Answers two messages and then fails the stream.
class FailingStream final : public varn_testing::MethodHandler {
public:
    void on_request(const std::shared_ptr<ServerCall>& call, std::string) override {
        call->send("one");
        call->send("two");
        call->finish({15, "disk gone"});
    }
};

// Ends with OK without answering.
class Silent final : public varn_testing::MethodHandler {
public:
    void on_request(const std::shared_ptr<ServerCall>&, std::string) override {}
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        varn_testing::TestRemoteOptions options;
        options.clock = remote_clock;
        remote = TestRemote::start(options);
        remote->handle_unary(kEcho, [](const ServerCall&, std::string_view req) {
            return varn_testing::UnaryReply{RemoteStatus(), "re:" + std::string(req)};
        });
        remote->handle(kStream, [] { return std::make_unique<EchoStream>(); });
        remote->handle("/test.Echo/Failing", [] { return std::make_unique<FailingStream>(); });
        remote->handle("/test.Echo/Silent", [] { return std::make_unique<Silent>(); });
        channel = insecure_channel(remote->h2c_target());
    }
    void TearDown() override {
        channel = Channel();
        remote.reset();
        varn_testing::wait_until([] { return live_calls() == 0; });
    }

    std::expected<Bytes, GrpcStatus> call(std::string path, Bytes request, Metadata md = {}, Channel* on = nullptr) {
        auto r = rt.run(unary(on ? *on : channel, std::move(path), std::move(md), std::move(request)));
        EXPECT_TRUE(r.has_value());
        if (!r) return std::unexpected(GrpcStatus(StatusCode::Internal, "the task failed"));
        return std::move(*r);
    }

    std::shared_ptr<varn_base::ManualClock> remote_clock = std::make_shared<varn_base::ManualClock>();
    varn_testing::TestRuntime rt;
    std::unique_ptr<TestRemote> remote;
    Channel channel;
};

TEST_F(Bridge, UnaryCarriesBytesAndMetadataBothWays) {
    std::string partition("\x00\x01\xff\x7f", 4);
    Metadata md{{"varn-partition-bin", partition},
                {"x-kavolin-correlation-id", "abc-123"},
                {"authorization", "Bearer t0ken"}};
    auto r = call(kEcho, bytes_of(std::string("\x00payload", 8)), md);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(text_of(*r), std::string("re:\x00payload", 11));

    auto calls = remote->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, kEcho);
    EXPECT_EQ(calls[0].header("varn-partition-bin"), partition);
    EXPECT_EQ(calls[0].header("x-kavolin-correlation-id"), "abc-123");
    EXPECT_EQ(calls[0].header("authorization"), "Bearer t0ken");
    ASSERT_EQ(calls[0].requests.size(), 1u);
    EXPECT_EQ(calls[0].requests[0], std::string("\x00payload", 8));
    EXPECT_FALSE(calls[0].peer.empty());
    EXPECT_FALSE(calls[0].tls);
    EXPECT_FALSE(calls[0].cancelled);
}

TEST_F(Bridge, EmptyRequestAndEmptyResponseAreMessages) {
    remote->script(Script::raw(kEcho, ""));
    auto r = call(kEcho, Bytes());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(remote->calls()[0].requests, std::vector<std::string>{""});
}

TEST_F(Bridge, EveryStatusFromTheRemoteMapsWithItsText) {
    for (const auto& c : status_cases::all()) {
        if (c.code == StatusCode::Ok) continue;  // OK without a message: see MissingResponseMessage
        remote->script(Script::fail(kEcho, {static_cast<int>(c.code), c.message, "det"}));
        auto r = call(kEcho, bytes_of("q"));
        ASSERT_FALSE(r.has_value()) << static_cast<int>(c.code);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().details, "det");
        TransportError e = from_status(std::move(r.error()));
        EXPECT_EQ(e.kind(), c.kind) << static_cast<int>(c.code);
        EXPECT_EQ(e.to_string(), c.display) << static_cast<int>(c.code);
    }
}

TEST_F(Bridge, MissingResponseMessage) {
    auto r = call("/test.Echo/Silent", bytes_of("q"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, StatusCode::Internal);
    EXPECT_EQ(r.error().message, "Missing response message.");
}

TEST_F(Bridge, UnknownMethodIsNotSupported) {
    auto r = call("/test.Nothing/Here", bytes_of("q"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(from_status(std::move(r.error())).to_string(), "Operation not supported: ");
}

TEST_F(Bridge, NoChannelIsNotReady) {
    Channel none;
    auto r = call(kEcho, bytes_of("q"), {}, &none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, StatusCode::Unknown);
    EXPECT_EQ(r.error().message, "Service was not ready: no channel");
    auto s = rt.run([](Channel c) -> Task<bool> {
        co_return open_stream(c, kStream, {}).has_value();
    }(none));
    EXPECT_FALSE(*s);
}

TEST_F(Bridge, TextMetadataOutsideVisibleAsciiIsNeverSent) {
    struct Case {
        std::string key, value;
        bool ok;
    };
    const std::vector<Case> cases{
        {"x-a", "plain text ~!", true},
        {"x-a", "tab\there", false},
        {"x-a", "del\x7f", false},
        {"x-a", "caf\xc3\xa9", false},
        {"x-a", "line\nbreak", false},
        {"x-a-bin", std::string("\x00\n\xff", 3), true},
        {"Upper", "v", false},
        {"", "v", false},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        auto r = call(kEcho, bytes_of("q"), {{c.key, c.value}});
        EXPECT_EQ(r.has_value(), c.ok) << c.key << "=" << c.value;
        if (c.ok) ++sent;
        if (!c.ok && !r.has_value()) {
            EXPECT_EQ(r.error().code, StatusCode::Internal);
        }
    }
    EXPECT_EQ(remote->call_count(), sent);
}

Task<std::vector<std::string>> run_concurrent(Channel channel, size_t n) {
    varn_base::runtime::JoinSet<std::pair<size_t, std::string>> set;
    for (size_t i = 0; i < n; ++i) {
        set.spawn([](Channel c, size_t i) -> Task<std::pair<size_t, std::string>> {
            auto r = co_await unary(c, kEcho, {}, bytes_of(std::to_string(i)));
            co_return std::pair{i, r ? text_of(*r) : "failed: " + r.error().to_string()};
        }(channel, i));
    }
    std::vector<std::string> out(n);
    while (auto next = co_await set.join_next()) {
        if (next->has_value()) out[(*next)->first] = (*next)->second;
    }
    co_return out;
}

TEST_F(Bridge, SixtyFourConcurrentCallsEachGetTheirOwnAnswer) {
    auto r = rt.run(run_concurrent(channel, 64));
    ASSERT_TRUE(r.has_value());
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ((*r)[i], "re:" + std::to_string(i));
    EXPECT_EQ(remote->call_count(), 64u);
}

Task<std::vector<std::string>> bidi_echo(Channel c) {
    std::vector<std::string> seen;
    auto opened = open_stream(c, kStream, {{"x-k", "v"}});
    if (!opened) co_return seen;
    Stream s = std::move(*opened);
    for (std::string m : {"a", "b", "c"}) {
        auto w = co_await s.write(bytes_of(m));
        if (!w) co_return seen;
        auto got = co_await s.read();
        if (!got || !*got) co_return seen;
        seen.push_back(text_of(**got));
    }
    auto done = co_await s.writes_done();
    seen.push_back(done ? "done" : "done failed");
    auto end = co_await s.read();
    seen.push_back(end && !*end ? "end" : "no end");
    auto status = co_await s.finish();
    seen.push_back(status.ok() ? "ok" : status.to_string());
    co_return seen;
}

TEST_F(Bridge, BidiStreamEchoesAndEndsCleanly) {
    auto r = rt.run(bidi_echo(channel));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value_or(kTaskFailed), (std::vector<std::string>{"echo:a", "echo:b", "echo:c", "done", "end", "ok"}));
    auto calls = remote->calls();
    EXPECT_EQ(calls[0].requests, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(calls[0].header("x-k"), "v");
}

Task<std::vector<std::string>> read_all(Channel c, std::string path) {
    std::vector<std::string> seen;
    auto opened = co_await server_streaming(c, path, {}, bytes_of("go"));
    if (!opened) {
        seen.push_back("open failed: " + opened.error().to_string());
        co_return seen;
    }
    for (;;) {
        auto got = co_await opened->read();
        if (!got) {
            seen.push_back(from_status(std::move(got.error())).to_string());
            break;
        }
        if (!*got) {
            seen.push_back("end");
            break;
        }
        seen.push_back(text_of(**got));
    }
    co_return seen;
}

TEST_F(Bridge, StreamFailingMidwayDeliversWhatCameThenTheStatus) {
    auto r = rt.run(read_all(channel, "/test.Echo/Failing"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value_or(kTaskFailed), (std::vector<std::string>{"one", "two",
                                            "code: 'Unrecoverable data loss or corruption', message: \"disk gone\""}));
    auto calls = remote->calls();
    EXPECT_EQ(calls[0].requests, std::vector<std::string>{"go"});
}

TEST_F(Bridge, ServerStreamingWithoutMessagesJustEnds) {
    remote->script(Script::fail("/test.Echo/Failing", RemoteStatus{}));
    auto r = rt.run(read_all(channel, "/test.Echo/Failing"));
    EXPECT_EQ(r.value_or(kTaskFailed), std::vector<std::string>{"end"});
}

TEST_F(Bridge, AbandonedCallOnSilentPortLeaksNothing) {
    Channel silent = insecure_channel("127.0.0.1:" + std::to_string(remote->silent_port()));
    auto handle = rt.spawn(unary(silent, kEcho, {}, bytes_of("never answered")));
    varn_testing::wait_until([] { return live_calls() == 1; });
    handle.abort();
    auto r = std::move(handle).wait();
    ASSERT_FALSE(r.has_value());  // cancelled
    varn_testing::wait_until([] { return live_calls() == 0; });

    // a stream dropped while a read waits
    auto stream_task = [](Channel c) -> Task<int> {
        auto s = open_stream(c, kStream, {});
        if (!s) co_return -1;
        auto got = co_await s->read();
        co_return got.has_value() ? 1 : 0;
    };
    auto h2 = rt.spawn(stream_task(silent));
    varn_testing::wait_until([] { return live_calls() == 1; });
    h2.abort();
    EXPECT_FALSE(std::move(h2).wait().has_value());
    varn_testing::wait_until([] { return live_calls() == 0; });
}

TEST_F(Bridge, CancellingAHeldCallReachesTheRemote) {
    remote->script(Script::held(kEcho));
    auto handle = rt.spawn(unary(channel, kEcho, {}, bytes_of("hold")));
    remote->wait_for_calls(1);
    varn_testing::wait_until([&] { return remote->calls()[0].requests.size() == 1; });
    handle.abort();
    EXPECT_FALSE(std::move(handle).wait().has_value());
    remote->wait_for_finished(1);
    EXPECT_TRUE(remote->calls()[0].cancelled);
}

TEST_F(Bridge, ScriptedDelayWaitsForTheRemoteClock) {
    remote->script(Script::delayed(kEcho, std::chrono::seconds(30)));
    auto handle = rt.spawn(unary(channel, kEcho, {}, bytes_of("late")));
    remote_clock->wait_for_timers(1);
    EXPECT_EQ(remote->open_calls(), 1u);
    remote_clock->advance(std::chrono::seconds(30));
    auto r = std::move(handle).wait();
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(text_of(**r), "re:late");
}

TEST_F(Bridge, ScriptedRepliesAndConnectionFaults) {
    remote->script(Script::raw(kEcho, std::string("\x08\x96\x01", 3)));
    auto raw = call(kEcho, bytes_of("q"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(text_of(*raw), std::string("\x08\x96\x01", 3));

    // larger than the channel's 4 MiB receive limit
    remote->script(Script::large(kEcho, 5));
    auto big = call(kEcho, bytes_of("q"));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().code, StatusCode::OutOfRange);
    TransportError oversized = from_status(std::move(big.error()));
    EXPECT_EQ(oversized.kind(), varn_error_set::Kind::Oversized);

    remote->script(Script::dropped(kEcho));
    auto dropped = call(kEcho, bytes_of("q"));
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(from_status(std::move(dropped.error())).to_string(), "Disconnected from server");

    // the remote serves on; a call may still race the cut connection's
    // close and fail as unavailable, which makes the channel reconnect
    auto again = call(kEcho, bytes_of("z"));
    for (int attempt = 0; attempt < 3 && !again && again.error().code == StatusCode::Unavailable; ++attempt)
        again = call(kEcho, bytes_of("z"));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();

    Channel refused = insecure_channel("127.0.0.1:" + std::to_string(remote->refused_port()));
    auto r = call(kEcho, bytes_of("q"), {}, &refused);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, StatusCode::Unavailable);
}

TEST_F(Bridge, TlsListenerTrustsOnlyItsAuthority) {
    Channel trusted = tls_channel(remote->tls_target(), remote->ca_pem(), "localhost");
    auto ok = call(kEcho, bytes_of("s"), {}, &trusted);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(remote->calls().back().tls);

    Channel by_ip = tls_channel(remote->tls_target(), remote->ca_pem());
    EXPECT_TRUE(call(kEcho, bytes_of("s"), {}, &by_ip).has_value());

    // roots read the way every TLS channel reads them
    auto roots = tls::load_native_certificates(varn_testing::env_of({{"SSL_CERT_FILE", remote->ca_file().string()}}));
    ASSERT_TRUE(roots.has_value());
    Channel from_env = tls_channel(remote->tls_target(), roots->pem, "localhost");
    EXPECT_TRUE(call(kEcho, bytes_of("s"), {}, &from_env).has_value());

    std::ifstream in(remote->untrusted_ca_file());
    std::string other((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Channel untrusted = tls_channel(remote->tls_target(), other, "localhost");
    auto bad = call(kEcho, bytes_of("s"), {}, &untrusted);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, StatusCode::Unavailable);
}

std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(uint32_t level, const char* target, size_t tlen, const char* msg, size_t mlen) {
    std::lock_guard lk(g_log_mu);
    if (std::string_view(target, tlen) == "varn_transport::grpc")
        g_log.push_back(std::to_string(level) + " " + std::string(msg, mlen));
}

TEST_F(Bridge, CallLogShowsRequestOutcomeAndHidesTheToken) {
    {
        std::lock_guard lk(g_log_mu);
        g_log.clear();
    }
    varn_base::log::install(&capture, varn_base::log::kDebug);
    (void)call(kEcho, bytes_of("q"), {{"authorization", "Bearer s3cret"}, {"x-kavolin-correlation-id", "c1"}});
    remote->script(Script::fail(kEcho, {7, "no"}));
    (void)call(kEcho, bytes_of("q"));
    varn_base::log::install(nullptr, 0);
    std::lock_guard lk(g_log_mu);
    ASSERT_EQ(g_log.size(), 4u);
    EXPECT_EQ(g_log[0],
              "2 gRPC request: /test.Echo/Unary { metadata: [(\"authorization\", Sensitive), "
              "(\"x-kavolin-correlation-id\", \"c1\")] }");
    EXPECT_EQ(g_log[1].rfind("2 gRPC response: /test.Echo/Unary (", 0), 0u) << g_log[1];
    EXPECT_TRUE(g_log[1].ends_with(" ms)"));
    EXPECT_EQ(g_log[3].rfind("2 gRPC failure: code: 'The caller does not have permission", 0), 0u) << g_log[3];
    for (const auto& line : g_log) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

}  // namespace
