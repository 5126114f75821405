#include "varn_proto/grpc/lock.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::lock;
using namespace varn_proto::admin;

template <>
struct Schema<Lock> {
    static constexpr std::string_view name = "Lock";
    static constexpr auto fields = std::make_tuple(field<1>("resource", &Lock::resource), field<2>("owner", &Lock::owner),
                                                   field<3>("locked_at", &Lock::locked_at));
};

template <>
struct Schema<ResourcesRequest> {
    static constexpr std::string_view name = "ResourcesRequest";
    static constexpr auto fields = std::make_tuple(field<1>("resources", &ResourcesRequest::resources));
};

template <>
struct Schema<AdminLockRequest> {
    static constexpr std::string_view name = "AdminLockRequest";
    static constexpr auto fields = std::make_tuple(field<1>("resources", &AdminLockRequest::resources),
                                                   field<2>("owner", &AdminLockRequest::owner));
};

template <>
struct Schema<lock::QueryRequest> {
    static constexpr std::string_view name = "QueryRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("branch", &lock::QueryRequest::branch), field<2>("owner", &lock::QueryRequest::owner),
                        field<3>("description", &lock::QueryRequest::description));
};

template <>
struct Schema<LockResponse> {
    static constexpr std::string_view name = "LockResponse";
    static constexpr auto fields = std::make_tuple(field<1>("locks", &LockResponse::locks));
};

template <>
struct Schema<AdminLockResponse> {
    static constexpr std::string_view name = "AdminLockResponse";
    static constexpr auto fields = std::make_tuple(field<1>("locks", &AdminLockResponse::locks));
};

template <>
struct Schema<lock::QueryResponse> {
    static constexpr std::string_view name = "QueryResponse";
    static constexpr auto fields = std::make_tuple(field<1>("result", &lock::QueryResponse::result));
};

template <>
struct Schema<StatusResponse> {
    static constexpr std::string_view name = "StatusResponse";
    static constexpr auto fields = std::make_tuple(field<1>("locks", &StatusResponse::locks));
};

template <>
struct Schema<UnlockResponse> {
    static constexpr std::string_view name = "UnlockResponse";
    static constexpr auto fields = std::make_tuple(field<1>("resources", &UnlockResponse::resources));
};

template <>
struct Schema<ObliterateRequest> {
    static constexpr std::string_view name = "ObliterateRequest";
    static constexpr auto fields = std::make_tuple(field<1>("address", &ObliterateRequest::address));
};

template <>
struct Schema<ObliterateResponse> {
    static constexpr std::string_view name = "ObliterateResponse";
    static constexpr auto fields = std::tuple<>{};
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::lock::Lock)
VARN_PROTO_RECORD(varn_proto::lock::ResourcesRequest)
VARN_PROTO_RECORD(varn_proto::lock::AdminLockRequest)
VARN_PROTO_RECORD(varn_proto::lock::QueryRequest)
VARN_PROTO_RECORD(varn_proto::lock::LockResponse)
VARN_PROTO_RECORD(varn_proto::lock::AdminLockResponse)
VARN_PROTO_RECORD(varn_proto::lock::QueryResponse)
VARN_PROTO_RECORD(varn_proto::lock::StatusResponse)
VARN_PROTO_RECORD(varn_proto::lock::UnlockResponse)
VARN_PROTO_RECORD(varn_proto::admin::ObliterateRequest)
VARN_PROTO_RECORD(varn_proto::admin::ObliterateResponse)

namespace varn_proto::lock {

Resource to_wire(const ResourceRecord& record) {
    return Resource{field_bytes(record.branch), field_bytes(record.hash), record.description};
}

ResourceRecord from_wire(const Resource& resource) {
    return ResourceRecord{resource.description, fixed_width<16>(resource.branch), fixed_width<32>(resource.hash)};
}

LockRecord from_wire(const Lock& lock) {
    return LockRecord{lock.resource ? from_wire(*lock.resource) : ResourceRecord{}, lock.owner,
                      unix_millis(lock.locked_at)};
}

}  // namespace varn_proto::lock
