#pragma once
// Messages of varn.environment.v1.EnvironmentService.
#include <cstdint>
#include <optional>
#include <string>

#include "varn_proto/common.hpp"

namespace varn_proto::environment {

inline constexpr std::string_view kService = "varn.environment.v1.EnvironmentService";

// Empty on the wire: the channel's metadata says what the remote needs.
struct EnvironmentGetRequest {
    friend bool operator==(const EnvironmentGetRequest&, const EnvironmentGetRequest&) = default;
};

// One URL per service; empty when the remote offers none.
struct Endpoint {
    std::string auth_url;
    std::string repository_url;
    std::string storage_url;
    std::string revision_url;
    std::string lock_url;
    std::string notification_url;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Both fields are 32 bits: a wider varint keeps its low 32 bits.
struct Config {
    uint32_t max_query_batch = 0;              // 0: no value
    std::optional<uint32_t> compression_mode;  // 0 zstd, 1 none, 2 LZ4, 3 Pellam; others pass through
    friend bool operator==(const Config&, const Config&) = default;
};

struct Environment {
    std::optional<Endpoint> endpoint;
    std::optional<Config> config;
    friend bool operator==(const Environment&, const Environment&) = default;
};

struct EnvironmentGetResponse {
    std::optional<Environment> environment;
    friend bool operator==(const EnvironmentGetResponse&, const EnvironmentGetResponse&) = default;
};

}  // namespace varn_proto::environment
