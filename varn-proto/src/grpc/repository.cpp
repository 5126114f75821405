#include "varn_proto/grpc/repository.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::repository;

template <>
struct Schema<Repository> {
    static constexpr std::string_view name = "Repository";
    static constexpr auto fields = std::make_tuple(
        field<1>("id", &Repository::id), field<2>("name", &Repository::name),
        field<3>("description", &Repository::description), field<4>("default_branch_id", &Repository::default_branch_id),
        field<5>("default_branch_name", &Repository::default_branch_name), field<6>("creator", &Repository::creator),
        field<7>("created", &Repository::created), field<8>("metadata", &Repository::metadata));
};

template <>
struct Schema<RepositoryCreateRequest> {
    static constexpr std::string_view name = "RepositoryCreateRequest";
    static constexpr auto fields = std::make_tuple(
        field<1>("id", &RepositoryCreateRequest::id), field<2>("name", &RepositoryCreateRequest::name),
        field<3>("description", &RepositoryCreateRequest::description),
        field<4>("default_branch_id", &RepositoryCreateRequest::default_branch_id),
        field<5>("default_branch_name", &RepositoryCreateRequest::default_branch_name),
        field<6>("creator", &RepositoryCreateRequest::creator));
};

template <>
struct Schema<RepositoryListRequest> {
    static constexpr std::string_view name = "RepositoryListRequest";
    static constexpr auto fields = std::make_tuple(field<1>("text", &RepositoryListRequest::text));
};

#define VARN_REPOSITORY_RESPONSE(R)                                                           \
    template <>                                                                               \
    struct Schema<R> {                                                                        \
        static constexpr std::string_view name = #R;                                          \
        static constexpr auto fields = std::make_tuple(field<1>("repository", &R::repository)); \
    };
VARN_REPOSITORY_RESPONSE(RepositoryCreateResponse)
VARN_REPOSITORY_RESPONSE(RepositoryDeleteResponse)
VARN_REPOSITORY_RESPONSE(RepositoryGetResponse)
VARN_REPOSITORY_RESPONSE(RepositoryListResponse)
#undef VARN_REPOSITORY_RESPONSE

template <>
struct Schema<RepositoryMetadataGetResponse> {
    static constexpr std::string_view name = "RepositoryMetadataGetResponse";
    static constexpr auto fields = std::make_tuple(field<1>("metadata", &RepositoryMetadataGetResponse::metadata));
};

template <>
struct Schema<RepositoryMetadataSetResponse> {
    static constexpr std::string_view name = "RepositoryMetadataSetResponse";
    static constexpr auto fields = std::make_tuple(field<1>("metadata", &RepositoryMetadataSetResponse::metadata));
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::repository::Repository)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryCreateRequest)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryListRequest)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryCreateResponse)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryDeleteResponse)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryGetResponse)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryListResponse)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryMetadataGetResponse)
VARN_PROTO_RECORD(varn_proto::repository::RepositoryMetadataSetResponse)
