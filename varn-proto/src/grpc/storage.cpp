#include "varn_proto/grpc/storage.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::storage;

template <>
struct Schema<PutRequest> {
    static constexpr std::string_view name = "PutRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("address", &PutRequest::address), field<2>("fragment", &PutRequest::fragment),
                        field<3>("payload", &PutRequest::payload));
};

template <>
struct Schema<CopyRequest> {
    static constexpr std::string_view name = "CopyRequest";
    static constexpr auto fields = std::make_tuple(field<1>("source_repository_id", &CopyRequest::source_repository_id),
                                                   field<2>("source_address", &CopyRequest::source_address),
                                                   field<3>("target_context", &CopyRequest::target_context));
};

template <>
struct Schema<QueryRequest> {
    static constexpr std::string_view name = "QueryRequest";
    static constexpr auto fields = std::make_tuple(field<1>("addresses", &QueryRequest::addresses));
};

template <>
struct Schema<VerifyRequest> {
    static constexpr std::string_view name = "VerifyRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("address", &VerifyRequest::address), field<2>("heal", &VerifyRequest::heal));
};

template <>
struct Schema<MutableLoadRequest> {
    static constexpr std::string_view name = "MutableLoadRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("key", &MutableLoadRequest::key), field<2>("kind", &MutableLoadRequest::kind));
};

template <>
struct Schema<MutableStoreRequest> {
    static constexpr std::string_view name = "MutableStoreRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("key", &MutableStoreRequest::key), field<2>("value", &MutableStoreRequest::value),
                        field<3>("kind", &MutableStoreRequest::kind));
};

template <>
struct Schema<MutableCompareAndSwapRequest> {
    static constexpr std::string_view name = "MutableCompareAndSwapRequest";
    static constexpr auto fields = std::make_tuple(field<1>("key", &MutableCompareAndSwapRequest::key),
                                                   field<2>("expected", &MutableCompareAndSwapRequest::expected),
                                                   field<3>("value", &MutableCompareAndSwapRequest::value),
                                                   field<4>("kind", &MutableCompareAndSwapRequest::kind));
};

template <>
struct Schema<PutResponse> {
    static constexpr std::string_view name = "PutResponse";
    static constexpr auto fields = std::make_tuple(field<1>("address", &PutResponse::address));
};

template <>
struct Schema<GetResponse> {
    static constexpr std::string_view name = "GetResponse";
    static constexpr auto fields =
        std::make_tuple(field<1>("address", &GetResponse::address), field<2>("fragment", &GetResponse::fragment),
                        field<3>("payload", &GetResponse::payload));
};

template <>
struct Schema<CopyResponse> {
    static constexpr std::string_view name = "CopyResponse";
    static constexpr auto fields = std::make_tuple(field<1>("source_repository_id", &CopyResponse::source_repository_id),
                                                   field<2>("source_address", &CopyResponse::source_address));
};

template <>
struct Schema<QueryResponse> {
    static constexpr std::string_view name = "QueryResponse";
    static constexpr auto fields = std::make_tuple(field<1>("results", &QueryResponse::results));
};

template <>
struct Schema<VerifyResponse> {
    static constexpr std::string_view name = "VerifyResponse";
    static constexpr auto fields =
        std::make_tuple(field<1>("healed", &VerifyResponse::healed), field<2>("corrupted", &VerifyResponse::corrupted));
};

template <>
struct Schema<MutableLoadResponse> {
    static constexpr std::string_view name = "MutableLoadResponse";
    static constexpr auto fields = std::make_tuple(field<1>("value", &MutableLoadResponse::value));
};

template <>
struct Schema<MutableStoreResponse> {
    static constexpr std::string_view name = "MutableStoreResponse";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<MutableCompareAndSwapResponse> {
    static constexpr std::string_view name = "MutableCompareAndSwapResponse";
    static constexpr auto fields =
        std::make_tuple(field<1>("current_value", &MutableCompareAndSwapResponse::current_value));
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::storage::PutRequest)
VARN_PROTO_RECORD(varn_proto::storage::CopyRequest)
VARN_PROTO_RECORD(varn_proto::storage::QueryRequest)
VARN_PROTO_RECORD(varn_proto::storage::VerifyRequest)
VARN_PROTO_RECORD(varn_proto::storage::MutableLoadRequest)
VARN_PROTO_RECORD(varn_proto::storage::MutableStoreRequest)
VARN_PROTO_RECORD(varn_proto::storage::MutableCompareAndSwapRequest)
VARN_PROTO_RECORD(varn_proto::storage::PutResponse)
VARN_PROTO_RECORD(varn_proto::storage::GetResponse)
VARN_PROTO_RECORD(varn_proto::storage::CopyResponse)
VARN_PROTO_RECORD(varn_proto::storage::QueryResponse)
VARN_PROTO_RECORD(varn_proto::storage::VerifyResponse)
VARN_PROTO_RECORD(varn_proto::storage::MutableLoadResponse)
VARN_PROTO_RECORD(varn_proto::storage::MutableStoreResponse)
VARN_PROTO_RECORD(varn_proto::storage::MutableCompareAndSwapResponse)
