#include "varn_transport/grpc/call.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "varn_base/channel.hpp"
#include "varn_base/debug_fmt.hpp"
#include "varn_base/log.hpp"
#include "varn_base/time.hpp"
#include "varn_transport/grpc/native.hpp"

namespace varn_transport::grpc {
namespace {

namespace oneshot = varn_base::sync::oneshot;
using varn_base::Bytes;
using varn_base::Task;

constexpr std::string_view kTarget = "varn_transport::grpc";
constexpr std::string_view kMissingMessage = "Missing response message.";
constexpr std::string_view kTooLarge = "Received message larger than max";

std::atomic<size_t> g_live_calls{0};

struct LiveCall {
    LiveCall() { g_live_calls.fetch_add(1, std::memory_order_relaxed); }
    ~LiveCall() { g_live_calls.fetch_sub(1, std::memory_order_relaxed); }
    LiveCall(const LiveCall&) = delete;
    LiveCall& operator=(const LiveCall&) = delete;
};

bool debug_enabled() {
    uint32_t level = varn_base::log::max_level();
    return level != 0 && level <= varn_base::log::kDebug;
}

bool ends_with_bin(std::string_view key) { return key.size() >= 4 && key.substr(key.size() - 4) == "-bin"; }

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

std::string describe_request(std::string_view path, const Metadata& metadata) {
    std::string out(path);
    out.append(" { metadata: [");
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) out.append(", ");
        first = false;
        out.push_back('(');
        varn_base::write_debug_str(out, key);
        out.append(", ");
        if (key == "authorization")
            out.append("Sensitive");
        else if (ends_with_bin(key))
            fmt::format_to(std::back_inserter(out), "<{} bytes>", value.size());
        else
            varn_base::write_debug_str(out, value);
        out.push_back(')');
    }
    out.append("] }");
    return out;
}

// Checks and attaches the metadata; a refused entry fails the call before
// anything is sent.
std::expected<void, GrpcStatus> attach(::grpc::ClientContext& ctx, const Metadata& metadata) {
    for (const auto& [key, value] : metadata) {
        if (!valid_key(key))
            return std::unexpected(GrpcStatus(StatusCode::Internal, fmt::format("invalid metadata key {}", varn_base::debug_str(key))));
        if (!ends_with_bin(key) && !valid_text_metadata(value))
            return std::unexpected(
                GrpcStatus(StatusCode::Internal, fmt::format("invalid metadata value for key {}", key)));
        ctx.AddMetadata(key, value);
    }
    return {};
}

GrpcStatus not_ready(std::string_view why) {
    return GrpcStatus(StatusCode::Unknown, fmt::format("Service was not ready: {}", why));
}

GrpcStatus to_status(const ::grpc::Status& s) {
    GrpcStatus out(static_cast<StatusCode>(s.error_code()), s.error_message());
    // grpc++ reports a response above the channel's receive limit as
    // RESOURCE_EXHAUSTED, which would read as "slow down"; it is an oversized
    // message, reported as OUT_OF_RANGE with grpc's text.
    if (out.code == StatusCode::ResourceExhausted && out.message.starts_with(kTooLarge)) out.code = StatusCode::OutOfRange;
    out.details = s.error_details();
    return out;
}

// The message's bytes as one engine buffer (several slices are joined once).
Bytes to_bytes(::grpc::ByteBuffer& buffer) {
    std::vector<::grpc::Slice> slices;
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return Bytes();
    if (slices.size() == 1) return Bytes::copy_of({slices[0].begin(), slices[0].size()});
    std::vector<uint8_t> joined(buffer.Length());
    size_t at = 0;
    for (const auto& s : slices) {
        if (s.size()) std::memcpy(joined.data() + at, s.begin(), s.size());
        at += s.size();
    }
    return Bytes::from_vector(std::move(joined));
}

// A message referring to the engine buffer without copying it; gRPC drops
// its reference when the bytes are sent.
::grpc::ByteBuffer to_buffer(Bytes bytes) {
    if (bytes.empty()) {
        ::grpc::Slice empty;
        return ::grpc::ByteBuffer(&empty, 1);
    }
    auto* owned = new Bytes(std::move(bytes));
    ::grpc::Slice slice(const_cast<uint8_t*>(owned->data()), owned->size(),
                        [](void* p) { delete static_cast<Bytes*>(p); }, owned);
    return ::grpc::ByteBuffer(&slice, 1);
}

double elapsed_ms(varn_base::time::Instant since) {
    return std::chrono::duration<double, std::milli>(varn_base::time::now() - since).count();
}

void log_outcome(std::string_view path, const GrpcStatus* failure, varn_base::time::Instant since) {
    if (!debug_enabled()) return;
    if (failure)
        varn_base::log::emit(varn_base::log::kDebug, kTarget,
                             fmt::format("gRPC failure: {} ({} ms)", failure->to_string(), elapsed_ms(since)));
    else
        varn_base::log::emit(varn_base::log::kDebug, kTarget,
                             fmt::format("gRPC response: {} ({} ms)", path, elapsed_ms(since)));
}

// Logs the request and checks that it may start: a channel, and metadata
// that may be sent (attached to `ctx`). The refusal, logged, otherwise.
std::optional<GrpcStatus> begin_call(const Channel& channel, std::string_view path, const Metadata& metadata,
                                     ::grpc::ClientContext& ctx, varn_base::time::Instant start) {
    if (debug_enabled())
        varn_base::log::emit(varn_base::log::kDebug, kTarget,
                             fmt::format("gRPC request: {}", describe_request(path, metadata)));
    std::optional<GrpcStatus> refused;
    if (!channel.valid())
        refused = not_ready("no channel");
    else if (auto ok = attach(ctx, metadata); !ok)
        refused = std::move(ok.error());
    if (refused) log_outcome(path, &*refused, start);
    return refused;
}

struct UnaryState : LiveCall {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer request;
    ::grpc::ByteBuffer response;
};

// Cancels the call when the waiting frame goes before the call ended.
struct CancelOnDrop {
    ::grpc::ClientContext* ctx;
    bool armed = true;
    ~CancelOnDrop() {
        if (armed) ctx->TryCancel();
    }
};

}  // namespace

bool valid_text_metadata(std::string_view value) noexcept {
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

size_t live_calls() noexcept { return g_live_calls.load(std::memory_order_relaxed); }

Task<std::expected<Bytes, GrpcStatus>> unary(Channel channel, std::string path, Metadata metadata, Bytes request) {
    auto start = varn_base::time::now();
    auto st = std::make_shared<UnaryState>();
    if (auto refused = begin_call(channel, path, metadata, st->ctx, start)) co_return std::unexpected(std::move(*refused));
    st->request = to_buffer(std::move(request));

    auto [tx, rx] = oneshot::channel<::grpc::Status>();
    auto sender = std::make_shared<oneshot::Sender<::grpc::Status>>(std::move(tx));
    CancelOnDrop guard{&st->ctx};
    // The completion keeps the state alive until gRPC is done with it, and
    // only hands the status over.
    channel.impl()->stub.UnaryCall(&st->ctx, path, ::grpc::StubOptions(), &st->request, &st->response,
                                   [st, sender](::grpc::Status s) { (void)std::move(*sender).send(std::move(s)); });
    auto received = co_await rx;
    guard.armed = false;

    GrpcStatus failure;
    if (!received) {
        failure = GrpcStatus(StatusCode::Internal, "call ended without a status");
    } else if (!received->ok()) {
        failure = to_status(*received);
    } else if (!st->response.Valid()) {
        failure = GrpcStatus(StatusCode::Internal, std::string(kMissingMessage));
    } else {
        Bytes out = to_bytes(st->response);
        log_outcome(path, nullptr, start);
        co_return out;
    }
    log_outcome(path, &failure, start);
    co_return std::unexpected(std::move(failure));
}

// The reactor of one stream. gRPC's callbacks only store their outcome and
// wake the task waiting for it; a hold keeps gRPC from ending the call while
// the engine side may still start operations.
struct BidiState : ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>, LiveCall {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer write_buf;
    ::grpc::ByteBuffer read_buf;
    std::string path;
    varn_base::time::Instant start;

    std::mutex mu;
    std::shared_ptr<oneshot::Sender<bool>> write_waiter;
    std::shared_ptr<oneshot::Sender<bool>> read_waiter;
    std::shared_ptr<oneshot::Sender<::grpc::Status>> done_waiter;
    std::optional<::grpc::Status> final_status;
    bool hold_released = false;
    bool ended = false;  // the engine side saw the final status
    // Keeps the reactor until gRPC calls OnDone.
    std::shared_ptr<BidiState> self;

    static void wake(std::shared_ptr<oneshot::Sender<bool>> w, bool ok) {
        if (w) (void)std::move(*w).send(ok);
    }

    void OnWriteDone(bool ok) override { wake(take(write_waiter), ok); }
    void OnWritesDoneDone(bool ok) override { wake(take(write_waiter), ok); }
    void OnReadDone(bool ok) override { wake(take(read_waiter), ok); }
    void OnDone(const ::grpc::Status& s) override {
        std::shared_ptr<oneshot::Sender<::grpc::Status>> w;
        std::shared_ptr<BidiState> keep;
        {
            std::lock_guard lk(mu);
            final_status = s;
            w = std::move(done_waiter);
            keep = std::move(self);
        }
        if (w) (void)std::move(*w).send(s);
        // `keep` may be the last reference: the reactor goes here, after gRPC
        // is done with it.
    }

    std::shared_ptr<oneshot::Sender<bool>> take(std::shared_ptr<oneshot::Sender<bool>>& slot) {
        std::lock_guard lk(mu);
        return std::move(slot);
    }

    void release_hold() {
        {
            std::lock_guard lk(mu);
            if (hold_released) return;
            hold_released = true;
        }
        RemoveHold();
    }

    // The final status, after releasing the hold.
    Task<GrpcStatus> wait_done() {
        std::optional<oneshot::Receiver<::grpc::Status>> rx;
        std::optional<::grpc::Status> done;
        {
            std::lock_guard lk(mu);
            if (final_status) {
                done = final_status;
            } else {
                auto [t, r] = oneshot::channel<::grpc::Status>();
                done_waiter = std::make_shared<oneshot::Sender<::grpc::Status>>(std::move(t));
                rx.emplace(std::move(r));
            }
        }
        release_hold();
        GrpcStatus out;
        if (done) {
            out = to_status(*done);
        } else {
            CancelOnDrop guard{&ctx};
            oneshot::Receiver<::grpc::Status>& waiting = *rx;
            auto got = co_await waiting;
            guard.armed = false;
            out = got ? to_status(*got) : GrpcStatus(StatusCode::Internal, "call ended without a status");
        }
        bool first = false;
        {
            std::lock_guard lk(mu);
            first = !ended;
            ended = true;
        }
        if (first) log_outcome(path, out.ok() ? nullptr : &out, start);
        co_return out;
    }
};

std::expected<Stream, GrpcStatus> open_stream(const Channel& channel, std::string path, Metadata metadata) {
    auto start = varn_base::time::now();
    auto st = std::make_shared<BidiState>();
    if (auto refused = begin_call(channel, path, metadata, st->ctx, start)) return std::unexpected(std::move(*refused));
    st->path = std::move(path);
    st->start = start;
    st->self = st;
    channel.impl()->stub.PrepareBidiStreamingCall(&st->ctx, st->path, ::grpc::StubOptions(), st.get());
    st->AddHold();
    st->StartCall();
    return Stream(std::move(st));
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        Stream dropped(std::move(*this));
        st_ = std::move(o.st_);
    }
    return *this;
}

Stream::~Stream() {
    if (!st_) return;
    bool ended;
    {
        std::lock_guard lk(st_->mu);
        ended = st_->final_status.has_value();
    }
    if (!ended) st_->ctx.TryCancel();
    st_->release_hold();
}

Task<std::expected<void, GrpcStatus>> Stream::write(Bytes message) {
    auto [tx, rx] = oneshot::channel<bool>();
    {
        std::lock_guard lk(st_->mu);
        st_->write_waiter = std::make_shared<oneshot::Sender<bool>>(std::move(tx));
    }
    st_->write_buf = to_buffer(std::move(message));
    st_->StartWrite(&st_->write_buf);
    CancelOnDrop guard{&st_->ctx};
    auto ok = co_await rx;
    guard.armed = false;
    if (ok && *ok) co_return std::expected<void, GrpcStatus>();
    // The call ended: its status says why.
    auto status = co_await st_->wait_done();
    if (status.ok()) status = GrpcStatus(StatusCode::Internal, "stream ended before the message was sent");
    co_return std::unexpected(std::move(status));
}

Task<std::expected<void, GrpcStatus>> Stream::writes_done() {
    auto [tx, rx] = oneshot::channel<bool>();
    {
        std::lock_guard lk(st_->mu);
        st_->write_waiter = std::make_shared<oneshot::Sender<bool>>(std::move(tx));
    }
    st_->StartWritesDone();
    CancelOnDrop guard{&st_->ctx};
    auto ok = co_await rx;
    guard.armed = false;
    if (ok && *ok) co_return std::expected<void, GrpcStatus>();
    auto status = co_await st_->wait_done();
    if (status.ok()) co_return std::expected<void, GrpcStatus>();
    co_return std::unexpected(std::move(status));
}

Task<std::expected<std::optional<Bytes>, GrpcStatus>> Stream::read() {
    auto [tx, rx] = oneshot::channel<bool>();
    {
        std::lock_guard lk(st_->mu);
        st_->read_waiter = std::make_shared<oneshot::Sender<bool>>(std::move(tx));
    }
    st_->StartRead(&st_->read_buf);
    CancelOnDrop guard{&st_->ctx};
    auto ok = co_await rx;
    guard.armed = false;
    if (ok && *ok) co_return std::optional<Bytes>(to_bytes(st_->read_buf));
    auto status = co_await st_->wait_done();
    if (status.ok()) co_return std::optional<Bytes>();
    co_return std::unexpected(std::move(status));
}

Task<GrpcStatus> Stream::finish() { co_return co_await st_->wait_done(); }

Task<std::expected<Stream, GrpcStatus>> server_streaming(Channel channel, std::string path, Metadata metadata,
                                                          Bytes request) {
    auto opened = open_stream(channel, std::move(path), std::move(metadata));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    Stream stream = std::move(*opened);
    auto sent = co_await stream.write(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto closed = co_await stream.writes_done();
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return std::move(stream);
}

}  // namespace varn_transport::grpc
