#include "varn_transport/grpc/environment_client.hpp"

#include "varn_proto/codec.hpp"
#include "varn_proto/grpc/environment.hpp"
#include "varn_transport/grpc/client.hpp"

namespace varn_transport::grpc {
namespace {

namespace env_pb = varn_proto::environment;
using varn_base::Bytes;
using varn_base::Task;

constexpr std::string_view kGetPath = "/varn.environment.v1.EnvironmentService/EnvironmentGet";

std::optional<std::string> non_empty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

Bytes empty_request() { return Bytes(); }

}  // namespace

EnvironmentConfig EnvironmentConfig::from_environment(const env_pb::Environment& env) {
    EnvironmentConfig out;
    if (env.endpoint) {
        const auto& e = *env.endpoint;
        out.endpoint = EnvironmentEndpoint{non_empty(e.auth_url),    non_empty(e.repository_url),
                                           non_empty(e.storage_url), non_empty(e.revision_url),
                                           non_empty(e.lock_url),    non_empty(e.notification_url)};
    }
    if (env.config) {
        EnvironmentServerConfig c;
        if (env.config->max_query_batch != 0) c.max_query_batch = env.config->max_query_batch;
        if (env.config->compression_mode) c.compression_mode = static_cast<int32_t>(*env.config->compression_mode);
        out.config = c;
    }
    return out;
}

EnvironmentClient::EnvironmentClient(std::shared_ptr<SharedChannel> shared)
    : client_(std::make_shared<UnaryClient>(
          std::move(shared), ClientConfig{kEnvironmentTarget, kDefaultMaxResponse, TokenKind::None, false},
          auth::RepositoryId{}, std::string(), std::string(), nullptr)) {}

EnvironmentClient::~EnvironmentClient() = default;

Task<std::expected<EnvironmentConfig, TransportError>> EnvironmentClient::get() {
    auto calling = client_->call(std::string(kGetPath), &empty_request);
    auto body = co_await std::move(calling);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto decoded = varn_proto::decode<env_pb::EnvironmentGetResponse>(*body);
    if (!decoded) co_return std::unexpected(TransportError(varn_error_set::foreign_error(std::move(decoded.error()), "get")));
    if (!decoded->environment) co_return std::unexpected(TransportError::internal("get: No environment config data in response"));
    co_return EnvironmentConfig::from_environment(*decoded->environment);
}

}  // namespace varn_transport::grpc
