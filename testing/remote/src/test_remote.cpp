#include "varn_testing/remote/test_remote.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/server_callback.h>

#include <deque>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "proxy.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/remote/certs.hpp"
#include "varn_transport/grpc/native.hpp"

namespace varn_testing {

std::optional<std::string> RecordedCall::header(std::string_view key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    return std::nullopt;
}

namespace {

class CallReactor;

// What every call shares: records, scripts, handlers. Kept apart from the
// server so that a call finishing on a gRPC thread never owns the server.
struct Core {
    TestRemoteOptions options;
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::deque<RecordedCall> records;  // stable addresses
    std::deque<Script> scripts;
    std::map<std::string, HandlerFactory, std::less<>> handlers;
    size_t finished = 0;
    size_t open = 0;
    detail::LoopbackProxy* proxy = nullptr;

    std::optional<Script> take_script(std::string_view path) {
        std::lock_guard lk(mu);
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->path.empty() || it->path == path) {
                Script s = std::move(*it);
                scripts.erase(it);
                return s;
            }
        }
        return std::nullopt;
    }
};

::grpc::Status to_grpc(const RemoteStatus& s) {
    return ::grpc::Status(static_cast<::grpc::StatusCode>(s.code), s.message, s.details);
}

std::string flatten(const ::grpc::ByteBuffer& buffer) {
    std::vector<::grpc::Slice> slices;
    std::string out;
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

uint16_t peer_port(const std::string& peer) {
    auto colon = peer.rfind(':');
    if (colon == std::string::npos) return 0;
    try {
        return static_cast<uint16_t>(std::stoul(peer.substr(colon + 1)));
    } catch (...) {
        return 0;
    }
}

class CallReactor final : public ::grpc::ServerGenericBidiReactor,
                          public ServerCall,
                          public std::enable_shared_from_this<CallReactor> {
public:
    CallReactor(std::shared_ptr<Core> core, ::grpc::GenericCallbackServerContext* ctx)
        : core_(std::move(core)), ctx_(ctx) {}

    // Called once the reactor is owned by a shared_ptr.
    void begin() {
        self_ = shared_from_this();
        RecordedCall rec;
        rec.path = ctx_->method();
        for (const auto& [k, v] : ctx_->client_metadata())
            rec.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        rec.peer = ctx_->peer();
        if (auto auth = ctx_->auth_context()) {
            auto kind = auth->FindPropertyValues("transport_security_type");
            rec.tls = !kind.empty() && std::string(kind[0].data(), kind[0].size()) == "ssl";
        }
        {
            std::lock_guard lk(core_->mu);
            core_->records.push_back(std::move(rec));
            record_ = &core_->records.back();
            ++core_->open;
            auto it = core_->handlers.find(ctx_->method());
            if (it != core_->handlers.end()) handler_ = it->second();
        }
        core_->changed.notify_all();
        script_ = core_->take_script(ctx_->method());
        read_next();
    }

    const std::string& path() const override { return ctx_->method(); }
    std::optional<std::string> header(std::string_view key) const override {
        std::lock_guard lk(core_->mu);
        return record_->header(key);
    }
    bool tls() const override {
        std::lock_guard lk(core_->mu);
        return record_->tls;
    }
    bool cancelled() const override {
        std::lock_guard lk(mu_);
        return cancelled_;
    }

    void send(std::string message) override {
        bool start;
        {
            std::lock_guard lk(mu_);
            if (finishing_) return;
            queue_.push_back(std::move(message));
            start = !writing_;
            if (start) writing_ = true;
        }
        if (start) write_next();
    }

    void finish(RemoteStatus status) override {
        bool now;
        {
            std::lock_guard lk(mu_);
            if (finishing_) return;
            finishing_ = true;
            final_ = status;
            now = !writing_;
            if (now) finish_called_ = true;
        }
        {
            std::lock_guard lk(core_->mu);
            record_->status = status;
        }
        if (now) finish_now(to_grpc(status));
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // The client closed its side (or the call is gone).
            if (script_ && !script_applied_) {
                apply_script(std::nullopt);
                return;
            }
            if (handler_ && !held()) handler_->on_half_close(self_);
            else if (!handler_ && !held()) finish({12, ""});
            return;
        }
        std::string bytes = flatten(read_buf_);
        {
            std::lock_guard lk(core_->mu);
            record_->requests.push_back(bytes);
        }
        if (script_ && !script_applied_) {
            apply_script(std::move(bytes));
            return;
        }
        dispatch(std::move(bytes));
        read_next();
    }

    void OnWriteDone(bool ok) override {
        bool more = false, fin = false;
        {
            std::lock_guard lk(mu_);
            if (!ok) queue_.clear();
            if (!queue_.empty()) {
                more = true;
            } else {
                writing_ = false;
                if (finishing_ && !finish_called_) fin = finish_called_ = true;
            }
        }
        if (more) write_next();
        if (fin) finish_now(to_grpc(final_));
    }

    // A cancelled call (by the client, a cut connection or the remote's
    // stop) is ended here whatever it was waiting for.
    void OnCancel() override {
        {
            std::lock_guard lk(mu_);
            cancelled_ = true;
        }
        {
            std::lock_guard lk(core_->mu);
            record_->cancelled = true;
        }
        core_->changed.notify_all();
        if (handler_) handler_->on_cancel(self_);
        finish({1, "cancelled"});
    }

    void OnDone() override {
        {
            std::lock_guard lk(core_->mu);
            record_->finished = true;
            if (ctx_->IsCancelled()) record_->cancelled = true;
            ++core_->finished;
            --core_->open;
        }
        core_->changed.notify_all();
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        handler_.reset();
        auto keep = std::move(self_);  // may be the last reference
    }

private:
    // gRPC takes no read or write once Finish has been called: operations
    // and Finish are serialised here (recursive: gRPC may run a reaction
    // inline on the thread that starts an operation).
    void read_next() {
        std::lock_guard ops(ops_mu_);
        if (!finish_started_) StartRead(&read_buf_);
    }
    void finish_now(::grpc::Status status) {
        std::lock_guard ops(ops_mu_);
        if (finish_started_) return;
        finish_started_ = true;
        Finish(std::move(status));
    }

    bool held() const {
        std::lock_guard lk(mu_);
        return hold_;
    }

    void dispatch(std::string bytes) {
        if (handler_) handler_->on_request(self_, std::move(bytes));
    }

    void write_next() {
        {
            std::lock_guard lk(mu_);
            std::string next = std::move(queue_.front());
            queue_.pop_front();
            ::grpc::Slice slice(next);
            write_buf_ = ::grpc::ByteBuffer(&slice, 1);
        }
        std::lock_guard ops(ops_mu_);
        if (!finish_started_) StartWrite(&write_buf_);
    }

    // Runs the call's script on its first request (or on the client's close
    // when none came).
    void apply_script(std::optional<std::string> first) {
        script_applied_ = true;
        const Script& s = *script_;
        if (s.delay.count() > 0) {
            auto self = self_;
            auto fire = [self, first]() mutable { self->after_delay(std::move(first)); };
            if (core_->options.clock) {
                core_->options.clock->schedule(core_->options.clock->now() + s.delay, std::move(fire));
            } else {
                std::thread([fire, d = s.delay]() mutable {
                    std::this_thread::sleep_for(d);
                    fire();
                }).detach();
            }
            return;
        }
        after_delay(std::move(first));
    }

    void after_delay(std::optional<std::string> first) {
        {
            std::lock_guard lk(mu_);
            if (done_ || finishing_) return;
        }
        const Script& s = *script_;
        if (s.hold_until_cancelled) {
            {
                std::lock_guard lk(mu_);
                hold_ = true;
            }
            if (first) read_next();
            return;
        }
        if (s.drop_connection) {
            bool dropped = core_->proxy && core_->proxy->drop(peer_port(ctx_->peer()));
            if (!dropped) finish({14, "connection dropped"});
            return;
        }
        if (s.status) {
            finish(*s.status);
            return;
        }
        if (s.raw_reply || s.reply_mib > 0) {
            send(s.raw_reply ? *s.raw_reply : std::string(s.reply_mib << 20, 'x'));
            finish({});
            return;
        }
        // A delay alone: the service answers as usual.
        if (first) {
            dispatch(std::move(*first));
            read_next();
        } else if (handler_) {
            handler_->on_half_close(self_);
        } else {
            finish({12, ""});
        }
    }

    std::shared_ptr<Core> core_;
    ::grpc::GenericCallbackServerContext* ctx_;
    std::shared_ptr<CallReactor> self_;
    RecordedCall* record_ = nullptr;
    std::unique_ptr<MethodHandler> handler_;
    std::optional<Script> script_;
    bool script_applied_ = false;  // touched only by the read side

    ::grpc::ByteBuffer read_buf_;
    ::grpc::ByteBuffer write_buf_;

    std::recursive_mutex ops_mu_;
    bool finish_started_ = false;  // under ops_mu_
    mutable std::mutex mu_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool finishing_ = false;
    bool finish_called_ = false;
    bool cancelled_ = false;
    bool hold_ = false;
    bool done_ = false;
    RemoteStatus final_;
};

class GenericService final : public ::grpc::CallbackGenericService {
public:
    explicit GenericService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
        auto r = std::make_shared<CallReactor>(core_, ctx);
        r->begin();
        return r.get();
    }

private:
    std::shared_ptr<Core> core_;
};

class UnaryHandler final : public MethodHandler {
public:
    explicit UnaryHandler(UnaryFn fn) : fn_(std::move(fn)) {}
    void on_request(const std::shared_ptr<ServerCall>& call, std::string request) override {
        if (answered_) return;
        answered_ = true;
        UnaryReply reply = fn_(*call, request);
        if (reply.status.code == 0) call->send(std::move(reply.message));
        call->finish(reply.status);
    }
    void on_half_close(const std::shared_ptr<ServerCall>& call) override {
        if (!answered_) call->finish({13, "no request message"});
    }

private:
    UnaryFn fn_;
    bool answered_ = false;
};

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("test remote: cannot write " + p.string());
}

}  // namespace

struct TestRemote::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::unique_ptr<GenericService> service;
    std::unique_ptr<::grpc::Server> server;
    std::unique_ptr<detail::LoopbackProxy> proxy;
    std::unique_ptr<detail::Socket> refused;
    std::unique_ptr<detail::Socket> silent;
    TempDir dir;
    std::filesystem::path ca_file, untrusted_ca_file;
    std::string ca_pem;
    int backend_port = 0;
    int tls_port = 0;
    bool stopped = false;
};

TestRemote::TestRemote(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestRemote::~TestRemote() { stop(); }

std::unique_ptr<TestRemote> TestRemote::start(TestRemoteOptions options) {
    varn_transport::grpc::hold_callback_queue();  // the server shares it with the process's channels
    auto impl = std::make_unique<Impl>();
    impl->core->options = std::move(options);

    auto ca = certs::make_authority("varn test authority");
    auto leaf = certs::issue_server(ca, "localhost", {"localhost"}, {"127.0.0.1"});
    auto untrusted = certs::make_authority("varn untrusted authority");
    impl->ca_pem = ca.cert_pem;
    impl->ca_file = impl->dir.path() / "ca.pem";
    impl->untrusted_ca_file = impl->dir.path() / "untrusted-ca.pem";
    write_file(impl->ca_file, ca.cert_pem);
    write_file(impl->untrusted_ca_file, untrusted.cert_pem);

    impl->service = std::make_unique<GenericService>(impl->core);
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &impl->backend_port);
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({leaf.key_pem, leaf.cert_pem});
    builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &impl->tls_port);
    builder.RegisterCallbackGenericService(impl->service.get());
    builder.SetMaxReceiveMessageSize(impl->core->options.max_message_bytes);
    builder.SetMaxSendMessageSize(impl->core->options.max_message_bytes);
    // Keep-alive pings without calls are welcome.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 100);
    impl->server = builder.BuildAndStart();
    if (!impl->server || impl->backend_port == 0 || impl->tls_port == 0)
        throw std::runtime_error("test remote: server did not start");
    impl->proxy = std::make_unique<detail::LoopbackProxy>(static_cast<uint16_t>(impl->backend_port));
    impl->core->proxy = impl->proxy.get();
    impl->refused = std::make_unique<detail::Socket>(false);
    impl->silent = std::make_unique<detail::Socket>(true);
    return std::unique_ptr<TestRemote>(new TestRemote(std::move(impl)));
}

uint16_t TestRemote::h2c_port() const { return impl_->proxy->port(); }
uint16_t TestRemote::tls_port() const { return static_cast<uint16_t>(impl_->tls_port); }
uint16_t TestRemote::refused_port() const { return impl_->refused->port(); }
uint16_t TestRemote::silent_port() const { return impl_->silent->port(); }
std::string TestRemote::h2c_target() const { return "127.0.0.1:" + std::to_string(h2c_port()); }
std::string TestRemote::tls_target() const { return "127.0.0.1:" + std::to_string(tls_port()); }
const std::filesystem::path& TestRemote::ca_file() const { return impl_->ca_file; }
const std::filesystem::path& TestRemote::untrusted_ca_file() const { return impl_->untrusted_ca_file; }
const std::string& TestRemote::ca_pem() const { return impl_->ca_pem; }

void TestRemote::handle(std::string path, HandlerFactory factory) {
    std::lock_guard lk(impl_->core->mu);
    impl_->core->handlers[std::move(path)] = std::move(factory);
}

void TestRemote::handle_unary(std::string path, UnaryFn fn) {
    handle(std::move(path), [fn = std::move(fn)] { return std::make_unique<UnaryHandler>(fn); });
}

void TestRemote::script(Script s, size_t times) {
    std::lock_guard lk(impl_->core->mu);
    for (size_t i = 0; i < times; ++i) impl_->core->scripts.push_back(s);
}

std::vector<RecordedCall> TestRemote::calls() const {
    std::lock_guard lk(impl_->core->mu);
    return {impl_->core->records.begin(), impl_->core->records.end()};
}

size_t TestRemote::call_count() const {
    std::lock_guard lk(impl_->core->mu);
    return impl_->core->records.size();
}

void TestRemote::wait_for_calls(size_t n) const {
    std::unique_lock lk(impl_->core->mu);
    impl_->core->changed.wait(lk, [&] { return impl_->core->records.size() >= n; });
}

void TestRemote::wait_for_finished(size_t n) const {
    std::unique_lock lk(impl_->core->mu);
    impl_->core->changed.wait(lk, [&] { return impl_->core->finished >= n; });
}

size_t TestRemote::open_calls() const {
    std::lock_guard lk(impl_->core->mu);
    return impl_->core->open;
}

void TestRemote::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    // A deadline already passed: open calls are cancelled, not waited for.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
    impl_->proxy->stop();
    impl_->core->proxy = nullptr;
}

}  // namespace varn_testing
