#include "varn_proto/grpc/revision.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::revision;

template <>
struct Schema<BranchPoint> {
    static constexpr std::string_view name = "BranchPoint";
    static constexpr auto fields = std::make_tuple(field<1>("branch_id", &BranchPoint::branch_id),
                                                   field<2>("revision_signature", &BranchPoint::revision_signature));
};

template <>
struct Schema<Branch> {
    static constexpr std::string_view name = "Branch";
    static constexpr auto fields = std::make_tuple(
        field<1>("id", &Branch::id), field<2>("name", &Branch::name), field<3>("creator", &Branch::creator),
        field<4>("category", &Branch::category), field<5>("created", &Branch::created),
        field<6>("latest", &Branch::latest), field<7>("deleted", &Branch::deleted),
        field<8>("metadata", &Branch::metadata), field<9>("stack", &Branch::stack),
        field<10>("protected", &Branch::protected_));
};

template <>
struct Schema<RevisionItem> {
    static constexpr std::string_view name = "RevisionItem";
    static constexpr auto fields =
        std::make_tuple(field<1>("number", &RevisionItem::number), field<2>("signature", &RevisionItem::signature),
                        field<3>("metadata", &RevisionItem::metadata), field<4>("state", &RevisionItem::state));
};

template <>
struct Schema<BranchRevisionNumber> {
    static constexpr std::string_view name = "BranchRevisionNumber";
    static constexpr auto fields = std::make_tuple(field<1>("branch_id", &BranchRevisionNumber::branch_id),
                                                   field<2>("number", &BranchRevisionNumber::number));
};

template <>
struct Schema<BranchCreateRequest> {
    static constexpr std::string_view name = "BranchCreateRequest";
    static constexpr auto fields = std::make_tuple(
        field<1>("id", &BranchCreateRequest::id), field<2>("name", &BranchCreateRequest::name),
        field<3>("creator", &BranchCreateRequest::creator), field<4>("category", &BranchCreateRequest::category),
        field<5>("stack", &BranchCreateRequest::stack));
};

template <>
struct Schema<BranchPushRequest> {
    static constexpr std::string_view name = "BranchPushRequest";
    static constexpr auto fields = std::make_tuple(
        field<1>("branch_id", &BranchPushRequest::branch_id),
        field<2>("revision_signature", &BranchPushRequest::revision_signature),
        field<3>("force", &BranchPushRequest::force),
        field<4>("fast_forward_merge", &BranchPushRequest::fast_forward_merge));
};

template <>
struct Schema<BranchListRequest> {
    static constexpr std::string_view name = "BranchListRequest";
    static constexpr auto fields =
        std::make_tuple(field<1>("text", &BranchListRequest::text), field<2>("flag", &BranchListRequest::flag));
};

template <>
struct Schema<RevisionListRequest> {
    static constexpr std::string_view name = "RevisionListRequest";
    static constexpr std::string_view members[] = {"BranchRevision", "RevisionSignature"};
    static constexpr auto fields = std::make_tuple(oneof<1>("start", &RevisionListRequest::start, members));
};

#define VARN_BRANCH_RESPONSE(R)                                                       \
    template <>                                                                       \
    struct Schema<R> {                                                                \
        static constexpr std::string_view name = #R;                                  \
        static constexpr auto fields = std::make_tuple(field<1>("branch", &R::branch)); \
    };
VARN_BRANCH_RESPONSE(BranchCreateResponse)
VARN_BRANCH_RESPONSE(BranchDeleteResponse)
VARN_BRANCH_RESPONSE(BranchGetResponse)
VARN_BRANCH_RESPONSE(BranchListResponse)
#undef VARN_BRANCH_RESPONSE

template <>
struct Schema<BranchPushResponse> {
    static constexpr std::string_view name = "BranchPushResponse";
    static constexpr auto fields = std::make_tuple(
        field<1>("revision_signature", &BranchPushResponse::revision_signature),
        field<2>("revision_number", &BranchPushResponse::revision_number),
        field<3>("fast_forward_merged", &BranchPushResponse::fast_forward_merged),
        field<4>("message", &BranchPushResponse::message));
};

template <>
struct Schema<RevisionListResponse> {
    static constexpr std::string_view name = "RevisionListResponse";
    static constexpr auto fields = std::make_tuple(
        field<1>("items", &RevisionListResponse::items),
        field<2>("signature_forward", &RevisionListResponse::signature_forward),
        field<3>("signature_backward", &RevisionListResponse::signature_backward));
};

template <>
struct Schema<BranchMetadataGetResponse> {
    static constexpr std::string_view name = "BranchMetadataGetResponse";
    static constexpr auto fields = std::make_tuple(field<1>("metadata", &BranchMetadataGetResponse::metadata));
};

template <>
struct Schema<BranchMetadataSetResponse> {
    static constexpr std::string_view name = "BranchMetadataSetResponse";
    static constexpr auto fields = std::make_tuple(field<1>("metadata", &BranchMetadataSetResponse::metadata));
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::revision::BranchPoint)
VARN_PROTO_RECORD(varn_proto::revision::Branch)
VARN_PROTO_RECORD(varn_proto::revision::RevisionItem)
VARN_PROTO_RECORD(varn_proto::revision::BranchRevisionNumber)
VARN_PROTO_RECORD(varn_proto::revision::BranchCreateRequest)
VARN_PROTO_RECORD(varn_proto::revision::BranchPushRequest)
VARN_PROTO_RECORD(varn_proto::revision::BranchListRequest)
VARN_PROTO_RECORD(varn_proto::revision::RevisionListRequest)
VARN_PROTO_RECORD(varn_proto::revision::BranchCreateResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchDeleteResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchGetResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchListResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchPushResponse)
VARN_PROTO_RECORD(varn_proto::revision::RevisionListResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchMetadataGetResponse)
VARN_PROTO_RECORD(varn_proto::revision::BranchMetadataSetResponse)
