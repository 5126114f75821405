#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <mutex>
#include <grpcpp/security/credentials.h>

#include "varn_transport/grpc/native.hpp"

namespace varn_transport::grpc {

namespace detail {
// Kept for the process's life, reachable from a variable with external
// linkage (so leak checkers see no leak and no store is optimised away).
struct QueueKeeper {
    std::shared_ptr<::grpc::Channel> channel;
    std::unique_ptr<::grpc::TemplatedGenericStub<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stub;
    ::grpc::ClientContext context;
    ::grpc::ByteBuffer request, response;
};
QueueKeeper* queue_keeper = nullptr;
}  // namespace detail

void hold_callback_queue() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* k = new detail::QueueKeeper;
        // Nothing listens on the discard port of the loopback address, and
        // the call is cancelled before it starts: it only takes the queue.
        k->channel = ::grpc::CreateChannel("127.0.0.1:9", ::grpc::InsecureChannelCredentials());
        k->stub = std::make_unique<::grpc::TemplatedGenericStub<::grpc::ByteBuffer, ::grpc::ByteBuffer>>(k->channel);
        ::grpc::Slice empty;
        k->request = ::grpc::ByteBuffer(&empty, 1);
        k->context.TryCancel();
        k->stub->UnaryCall(&k->context, "/varn.keep/Queue", ::grpc::StubOptions(), &k->request, &k->response,
                           [](::grpc::Status) {});
        detail::queue_keeper = k;
    });
}

const std::string& Channel::target() const {
    static const std::string none;
    return impl_ ? impl_->target : none;
}

Channel insecure_channel(const std::string& target) {
    return from_native(target, ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
}

Channel tls_channel(const std::string& target, const std::string& root_pem, const std::string& server_name) {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = root_pem;
    ::grpc::ChannelArguments args;
    if (!server_name.empty()) args.SetSslTargetNameOverride(server_name);
    return from_native(target, ::grpc::CreateCustomChannel(target, ::grpc::SslCredentials(options), args));
}

}  // namespace varn_transport::grpc
