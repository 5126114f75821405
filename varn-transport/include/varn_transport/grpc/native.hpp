#pragma once
// The grpc++ side of `Channel`: for the code that builds channels and for
// tests that compare the bridge with grpc++'s own stubs. Not for engine
// headers: it pulls in grpc++.
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <string>

#include "varn_transport/grpc/channel.hpp"

namespace varn_transport::grpc {

struct Channel::Impl {
    std::string target;
    std::shared_ptr<::grpc::Channel> channel;
    ::grpc::TemplatedGenericStub<::grpc::ByteBuffer, ::grpc::ByteBuffer> stub;

    Impl(std::string t, std::shared_ptr<::grpc::Channel> c)
        : target(std::move(t)), channel(c), stub(std::move(c)) {}
};

// grpc++ runs callback completions on a queue shared by every channel and
// server of the process, and tears it down (joining its threads) when the
// last of them goes. When that last release runs on one of the queue's own
// threads (a finished call dropping the last reference to its channel),
// gRPC aborts. Each channel made here first makes sure that one call on a
// channel kept for the life of the process holds the queue.
void hold_callback_queue();

inline Channel from_native(std::string target, std::shared_ptr<::grpc::Channel> channel) {
    hold_callback_queue();
    return Channel(std::make_shared<Channel::Impl>(std::move(target), std::move(channel)));
}

}  // namespace varn_transport::grpc
