#pragma once
// The environment client: asks a remote for the URLs of its services and two
// server settings. Every `get` asks again; nothing is cached. The call
// carries no credentials, so it works before any token exists.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

namespace varn_proto::environment {
struct Environment;
}

namespace varn_transport::grpc {

class UnaryClient;

inline constexpr std::string_view kEnvironmentTarget = "varn_transport::grpc::environment_client";

// The remote's service URLs; each absent when the remote gave an empty one.
struct EnvironmentEndpoint {
    std::optional<std::string> auth_url;
    std::optional<std::string> repository_url;
    std::optional<std::string> storage_url;
    std::optional<std::string> revision_url;
    std::optional<std::string> lock_url;
    std::optional<std::string> notification_url;
    friend bool operator==(const EnvironmentEndpoint&, const EnvironmentEndpoint&) = default;
};

struct EnvironmentServerConfig {
    std::optional<uint64_t> max_query_batch;  // absent for 0
    // Passed on unchecked, known value or not; present exactly when sent.
    std::optional<int32_t> compression_mode;
    friend bool operator==(const EnvironmentServerConfig&, const EnvironmentServerConfig&) = default;
};

struct EnvironmentConfig {
    std::optional<EnvironmentEndpoint> endpoint;
    std::optional<EnvironmentServerConfig> config;
    friend bool operator==(const EnvironmentConfig&, const EnvironmentConfig&) = default;

    static EnvironmentConfig from_environment(const varn_proto::environment::Environment& env);
};

class EnvironmentClient {
public:
    explicit EnvironmentClient(std::shared_ptr<SharedChannel> shared);
    ~EnvironmentClient();

    varn_base::Task<std::expected<EnvironmentConfig, TransportError>> get();

private:
    std::shared_ptr<UnaryClient> client_;
};

}  // namespace varn_transport::grpc
