#pragma once
// The transport layer's error sets.
#include "varn_error_set/error_set.hpp"

namespace varn_transport {

// the transport layer: gRPC and QUIC calls to the remote service
VARN_ERROR_SET_AT(TransportError, "varn-transport/src/error", 6, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
    NoRemote, NotSupported, Oversized, Internal);
// the authorization exchange's decoding and checking of a token
VARN_ERROR_SET(ExchangeError, Internal);

}  // namespace varn_transport
