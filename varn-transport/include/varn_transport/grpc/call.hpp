#pragma once
// The bridge between engine tasks and grpc++ calls. Each call runs on
// grpc++'s callback API; its completions only hand their outcome to the
// waiting task (no engine code runs on gRPC's threads). Dropping a call, or
// cancelling the task that waits on it, cancels the call on the wire; its
// gRPC state is freed once gRPC has finished with it.
//
// Failures come back as the call's `GrpcStatus`; callers map it
// (`from_status` or a table of their own).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/channel.hpp"

namespace varn_transport::grpc {

// Request metadata: (key, value) pairs in order. Keys ending in "-bin" carry
// any bytes; other values must be visible ASCII or space (0x20..0x7E).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// True when `value` may be sent as the text value of a metadata entry.
bool valid_text_metadata(std::string_view value) noexcept;

// One request message, one response message.
varn_base::Task<std::expected<varn_base::Bytes, GrpcStatus>> unary(Channel channel, std::string path,
                                                                   Metadata metadata, varn_base::Bytes request);

struct BidiState;

// A bidirectional stream. At most one `read` and one `write` may be waiting
// at a time. Dropping the stream before it ended cancels the call.
class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Sends one message. Fails with the call's final status when the call
    // has ended.
    varn_base::Task<std::expected<void, GrpcStatus>> write(varn_base::Bytes message);
    // Says that no further message follows.
    varn_base::Task<std::expected<void, GrpcStatus>> writes_done();
    // The next response message; none once the server ended the stream with
    // OK; the status when it ended with any other.
    varn_base::Task<std::expected<std::optional<varn_base::Bytes>, GrpcStatus>> read();
    // Ends the caller's side and waits for the call's final status.
    varn_base::Task<GrpcStatus> finish();

    explicit Stream(std::shared_ptr<BidiState> state) : st_(std::move(state)) {}

private:
    std::shared_ptr<BidiState> st_;
};

// Opens a bidirectional stream (on an engine task: its timing reads the
// runtime's clock). Fails only when the call cannot start (no channel,
// invalid metadata).
std::expected<Stream, GrpcStatus> open_stream(const Channel& channel, std::string path, Metadata metadata);

// A server-streaming call: a stream with the one request written and the
// caller's side closed.
varn_base::Task<std::expected<Stream, GrpcStatus>> server_streaming(Channel channel, std::string path,
                                                                     Metadata metadata, varn_base::Bytes request);

// Calls whose gRPC state has not been freed yet (for leak checks in tests).
size_t live_calls() noexcept;

}  // namespace varn_transport::grpc
