#pragma once
// A shared handle on one gRPC channel. The channel itself (grpc++) stays
// behind the handle so that engine headers never include gRPC; code that
// builds channels includes grpc/native.hpp.
#include <memory>
#include <string>

namespace varn_transport::grpc {

class Channel {
public:
    struct Impl;

    Channel() = default;  // no channel: every call on it fails as not ready
    explicit Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    bool valid() const noexcept { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }
    // The target the channel was opened to ("127.0.0.1:4000").
    const std::string& target() const;

private:
    std::shared_ptr<Impl> impl_;
};

// A plain-text HTTP/2 channel to `target` ("host:port").
Channel insecure_channel(const std::string& target);
// A TLS channel to `target` trusting the PEM roots `root_pem`. A non-empty
// `server_name` replaces the host used for the certificate check.
Channel tls_channel(const std::string& target, const std::string& root_pem, const std::string& server_name = {});

}  // namespace varn_transport::grpc
