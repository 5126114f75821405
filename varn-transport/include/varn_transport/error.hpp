#pragma once
// The transport layer's error sets, the gRPC status they are built from, and
// the mapping between the two. No gRPC header is needed here: the bridge
// (grpc/call.hpp) turns grpc++'s status into `GrpcStatus`.
#include <cstdint>
#include <string>
#include <string_view>

#include "varn_error_set/error_set.hpp"

namespace varn_transport {

// the transport layer: gRPC and QUIC calls to the remote service
VARN_ERROR_SET_AT(TransportError, "varn-transport/src/error", 6, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
    NoRemote, NotSupported, Oversized, Internal);
// the authorization exchange: the same ten member types in its own order, so a
// move into `TransportError` lands each on the kind of the same name
VARN_ERROR_SET(ExchangeError, NotAuthenticated, NotAuthorized, Disconnected, SlowDown, Maintenance, NotFound, NoRemote,
    NotSupported, Oversized, Internal);

using varn_error_set::StringError;

// The status codes of gRPC, by their wire numbers.
enum class StatusCode : int32_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The fixed description of a code ("The operation was cancelled"); codes
// outside 0..16 read as Unknown.
std::string_view status_description(StatusCode code) noexcept;
// The code's name as gRPC spells it ("DEADLINE_EXCEEDED").
std::string_view status_name(StatusCode code) noexcept;

// A finished call's status: code, message, the binary details a server may
// attach, and the underlying error when the failure started below gRPC.
struct GrpcStatus {
    StatusCode code = StatusCode::Ok;
    std::string message;
    std::string details;
    varn_error_set::SharedError source;

    GrpcStatus() = default;
    GrpcStatus(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

    bool ok() const noexcept { return code == StatusCode::Ok; }
    // "code: '{description}'", then ", message: \"{escaped}\"" when the message
    // is not empty, then ", source: {debug}" when there is a source.
    std::string to_string() const;
    std::string debug_string() const;
};

// The mapping of a finished call's status onto the ten kinds. OK is not a
// success here: it becomes `Internal` like every code without a kind.
TransportError from_status(GrpcStatus status);

}  // namespace varn_transport
