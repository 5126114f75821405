#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "varn_transport/grpc/native.hpp"

namespace varn_transport::grpc {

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
