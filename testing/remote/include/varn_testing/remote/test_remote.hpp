#pragma once
// A loopback gRPC remote for tests: in-memory services over h2c and TLS on
// 127.0.0.1, a record of every call, and scripts that make the next calls
// fail, stall, hang or answer oddly.
//
// Listeners (ephemeral ports): h2c; TLS with a server certificate for
// DNS:localhost and IP:127.0.0.1 under a throwaway authority made at start
// (its file: `ca_file()`; a second authority that signed nothing:
// `untrusted_ca_file()`); a refused port (bound, never listening); a silent
// port (accepts TCP, never speaks).
//
// Services plug in per method path (`handle`); a path without a handler
// answers UNIMPLEMENTED. gRPC headers stay out of this header.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn_base/clock.hpp"

namespace varn_testing {

// A status a call ends with: gRPC code number, message and binary details.
struct RemoteStatus {
    int code = 0;
    std::string message;
    std::string details;

    RemoteStatus() = default;
    RemoteStatus(int c, std::string m = {}, std::string d = {})  // NOLINT: implicit by design
        : code(c), message(std::move(m)), details(std::move(d)) {}
};

// What the remote saw of one call.
struct RecordedCall {
    std::string path;
    // Sorted by key; "-bin" values as the raw bytes the client sent.
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::string> requests;  // each request message's bytes
    std::string peer;                   // "ipv4:127.0.0.1:port"
    bool tls = false;
    bool cancelled = false;
    bool finished = false;
    std::optional<RemoteStatus> status;  // what the remote ended it with

    // The first value of `key`, if any.
    std::optional<std::string> header(std::string_view key) const;
};

// A scripted answer for the next calls (of one path, or of any).
struct Script {
    std::string path;                    // empty: any path
    std::optional<RemoteStatus> status;  // end the call with this status
    std::chrono::nanoseconds delay{0};   // wait this long (on the remote's clock) first
    bool drop_connection = false;        // close the call's TCP connection
    bool hold_until_cancelled = false;   // never answer; end when the client cancels
    std::optional<std::string> raw_reply;  // reply this message instead of the service's
    size_t reply_mib = 0;                  // reply one message of this many MiB

    static Script fail(std::string path, RemoteStatus status) {
        Script s;
        s.path = std::move(path);
        s.status = std::move(status);
        return s;
    }
    static Script delayed(std::string path, std::chrono::nanoseconds d) {
        Script s;
        s.path = std::move(path);
        s.delay = d;
        return s;
    }
    static Script dropped(std::string path) {
        Script s;
        s.path = std::move(path);
        s.drop_connection = true;
        return s;
    }
    static Script held(std::string path) {
        Script s;
        s.path = std::move(path);
        s.hold_until_cancelled = true;
        return s;
    }
    static Script raw(std::string path, std::string message) {
        Script s;
        s.path = std::move(path);
        s.raw_reply = std::move(message);
        return s;
    }
    static Script large(std::string path, size_t mib) {
        Script s;
        s.path = std::move(path);
        s.reply_mib = mib;
        return s;
    }
};

// One call as a service sees it. Calls from several threads are safe.
class ServerCall {
public:
    virtual ~ServerCall() = default;
    virtual const std::string& path() const = 0;
    // The first value of a request metadata key.
    virtual std::optional<std::string> header(std::string_view key) const = 0;
    // Queues one response message.
    virtual void send(std::string message) = 0;
    // Ends the call once the queued messages are out.
    virtual void finish(RemoteStatus status) = 0;
    virtual bool cancelled() const = 0;
    // True when the call came through the TLS listener.
    virtual bool tls() const = 0;
};

// A method's service code: one object per call.
class MethodHandler {
public:
    virtual ~MethodHandler() = default;
    virtual void on_request(const std::shared_ptr<ServerCall>& call, std::string request) = 0;
    // The client sent its last message. Ends the call with OK unless overridden.
    virtual void on_half_close(const std::shared_ptr<ServerCall>& call) { call->finish({}); }
    virtual void on_cancel(const std::shared_ptr<ServerCall>&) {}
};
using HandlerFactory = std::function<std::unique_ptr<MethodHandler>()>;

// The answer of a unary method.
struct UnaryReply {
    RemoteStatus status;
    std::string message;  // sent when the status is OK
};
using UnaryFn = std::function<UnaryReply(const ServerCall&, std::string_view request)>;

struct TestRemoteOptions {
    // The clock of scripted delays (tests: a ManualClock). Null: real time.
    std::shared_ptr<varn_base::Clock> clock;
    // Largest message the remote accepts and sends.
    int max_message_bytes = 64 * 1024 * 1024;
};

class TestRemote {
public:
    static std::unique_ptr<TestRemote> start(TestRemoteOptions options = {});
    ~TestRemote();
    TestRemote(const TestRemote&) = delete;
    TestRemote& operator=(const TestRemote&) = delete;

    uint16_t h2c_port() const;
    uint16_t tls_port() const;
    uint16_t refused_port() const;
    uint16_t silent_port() const;
    // "127.0.0.1:port" targets.
    std::string h2c_target() const;
    std::string tls_target() const;
    const std::filesystem::path& ca_file() const;
    const std::filesystem::path& untrusted_ca_file() const;
    const std::string& ca_pem() const;

    // Registers the code of one method ("/pkg.Service/Method").
    void handle(std::string path, HandlerFactory factory);
    void handle_unary(std::string path, UnaryFn fn);

    // The next `times` calls matching the script's path follow it.
    void script(Script script, size_t times = 1);

    std::vector<RecordedCall> calls() const;
    size_t call_count() const;
    // Blocks until `n` calls have arrived / `n` calls have finished.
    void wait_for_calls(size_t n) const;
    void wait_for_finished(size_t n) const;
    // Calls still open on the remote.
    size_t open_calls() const;

    // Stops the listeners; open calls are cancelled.
    void stop();

    struct Impl;

private:
    explicit TestRemote(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varn_testing
