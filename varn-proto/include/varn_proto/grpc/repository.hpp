#pragma once
// Messages of varn.repository.v1.RepositoryService.
#include <optional>
#include <string>

#include "varn_proto/common.hpp"

namespace varn_proto::repository {

inline constexpr std::string_view kService = "varn.repository.v1.RepositoryService";

struct Repository {
    varn_base::Bytes id;
    std::string name;
    std::string description;
    varn_base::Bytes default_branch_id;
    std::string default_branch_name;
    std::string creator;
    uint64_t created = 0;
    varn_base::Bytes metadata;
    friend bool operator==(const Repository&, const Repository&) = default;
};

struct RepositoryCreateRequest {
    varn_base::Bytes id;
    std::string name;
    std::string description;
    varn_base::Bytes default_branch_id;
    std::string default_branch_name;
    std::optional<std::string> creator;  // always set by the client
    friend bool operator==(const RepositoryCreateRequest&, const RepositoryCreateRequest&) = default;
};

// Requests that encode like the revision service's.
using RepositoryDeleteRequest = IdRequest;
using RepositoryMetadataGetRequest = IdRequest;
using RepositoryGetRequest = IdOrNameQuery;
using RepositoryMetadataSetRequest = MetadataSetRequest;

struct RepositoryListRequest {
    std::optional<std::string> text;
    friend bool operator==(const RepositoryListRequest&, const RepositoryListRequest&) = default;
};

struct RepositoryCreateResponse {
    std::optional<Repository> repository;
    friend bool operator==(const RepositoryCreateResponse&, const RepositoryCreateResponse&) = default;
};

struct RepositoryDeleteResponse {
    std::optional<Repository> repository;
    friend bool operator==(const RepositoryDeleteResponse&, const RepositoryDeleteResponse&) = default;
};

struct RepositoryGetResponse {
    std::optional<Repository> repository;
    friend bool operator==(const RepositoryGetResponse&, const RepositoryGetResponse&) = default;
};

struct RepositoryListResponse {
    std::optional<Repository> repository;
    friend bool operator==(const RepositoryListResponse&, const RepositoryListResponse&) = default;
};

struct RepositoryMetadataGetResponse {
    varn_base::Bytes metadata;
    friend bool operator==(const RepositoryMetadataGetResponse&, const RepositoryMetadataGetResponse&) = default;
};

struct RepositoryMetadataSetResponse {
    varn_base::Bytes metadata;
    friend bool operator==(const RepositoryMetadataSetResponse&, const RepositoryMetadataSetResponse&) = default;
};

}  // namespace varn_proto::repository
