#include "varn_proto/grpc/environment.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::environment;

template <>
struct Schema<EnvironmentGetRequest> {
    static constexpr std::string_view name = "EnvironmentGetRequest";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<Endpoint> {
    static constexpr std::string_view name = "Endpoint";
    static constexpr auto fields = std::make_tuple(
        field<1>("auth_url", &Endpoint::auth_url), field<2>("repository_url", &Endpoint::repository_url),
        field<3>("storage_url", &Endpoint::storage_url), field<4>("revision_url", &Endpoint::revision_url),
        field<5>("lock_url", &Endpoint::lock_url), field<6>("notification_url", &Endpoint::notification_url));
};

template <>
struct Schema<Config> {
    static constexpr std::string_view name = "Config";
    static constexpr auto fields = std::make_tuple(field<1>("max_query_batch", &Config::max_query_batch),
                                                   field<2>("compression_mode", &Config::compression_mode));
};

template <>
struct Schema<Environment> {
    static constexpr std::string_view name = "Environment";
    static constexpr auto fields =
        std::make_tuple(field<1>("endpoint", &Environment::endpoint), field<2>("config", &Environment::config));
};

template <>
struct Schema<EnvironmentGetResponse> {
    static constexpr std::string_view name = "EnvironmentGetResponse";
    static constexpr auto fields = std::make_tuple(field<1>("environment", &EnvironmentGetResponse::environment));
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::environment::EnvironmentGetRequest)
VARN_PROTO_RECORD(varn_proto::environment::Endpoint)
VARN_PROTO_RECORD(varn_proto::environment::Config)
VARN_PROTO_RECORD(varn_proto::environment::Environment)
VARN_PROTO_RECORD(varn_proto::environment::EnvironmentGetResponse)
