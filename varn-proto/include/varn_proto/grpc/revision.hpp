#pragma once
// Messages of varn.revision.v1.RevisionService.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn_proto/common.hpp"

namespace varn_proto::revision {

inline constexpr std::string_view kService = "varn.revision.v1.RevisionService";

// A revision of a branch. The engine keeps it as 48 bytes, signature first;
// on the wire the branch id is field 1.
struct BranchPoint {
    varn_base::Bytes branch_id;
    varn_base::Bytes revision_signature;
    friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};

struct Branch {
    varn_base::Bytes id;
    std::string name;
    std::string creator;
    std::string category;
    uint64_t created = 0;
    varn_base::Bytes latest;
    bool deleted = false;
    varn_base::Bytes metadata;
    std::vector<BranchPoint> stack;
    bool protected_ = false;  // the protect flag, field "protected"
    friend bool operator==(const Branch&, const Branch&) = default;
};

struct RevisionItem {
    uint64_t number = 0;
    varn_base::Bytes signature;
    varn_base::Bytes metadata;
    varn_base::Bytes state;  // kept as received
    friend bool operator==(const RevisionItem&, const RevisionItem&) = default;
};

struct BranchRevisionNumber {
    varn_base::Bytes branch_id;
    uint64_t number = 0;
    friend bool operator==(const BranchRevisionNumber&, const BranchRevisionNumber&) = default;
};

struct BranchCreateRequest {
    varn_base::Bytes id;
    std::string name;
    std::optional<std::string> creator;  // always set by the client
    std::string category;
    std::vector<BranchPoint> stack;
    friend bool operator==(const BranchCreateRequest&, const BranchCreateRequest&) = default;
};

// Requests that encode like the repository service's.
using BranchDeleteRequest = IdRequest;
using BranchMetadataGetRequest = IdRequest;
using BranchGetRequest = IdOrNameQuery;
using BranchMetadataSetRequest = MetadataSetRequest;

struct BranchPushRequest {
    varn_base::Bytes branch_id;
    varn_base::Bytes revision_signature;
    bool force = false;
    bool fast_forward_merge = false;
    friend bool operator==(const BranchPushRequest&, const BranchPushRequest&) = default;
};

struct BranchListRequest {
    std::optional<std::string> text;
    bool flag = false;
    friend bool operator==(const BranchListRequest&, const BranchListRequest&) = default;
};

// Starts at a branch and number (field 1) or at a signature (field 2).
struct RevisionListRequest {
    std::variant<std::monostate, BranchRevisionNumber, varn_base::Bytes> start;
    friend bool operator==(const RevisionListRequest&, const RevisionListRequest&) = default;
};

struct BranchCreateResponse {
    std::optional<Branch> branch;
    friend bool operator==(const BranchCreateResponse&, const BranchCreateResponse&) = default;
};

struct BranchDeleteResponse {
    std::optional<Branch> branch;
    friend bool operator==(const BranchDeleteResponse&, const BranchDeleteResponse&) = default;
};

struct BranchGetResponse {
    std::optional<Branch> branch;
    friend bool operator==(const BranchGetResponse&, const BranchGetResponse&) = default;
};

struct BranchListResponse {
    std::optional<Branch> branch;
    friend bool operator==(const BranchListResponse&, const BranchListResponse&) = default;
};

struct BranchPushResponse {
    varn_base::Bytes revision_signature;
    uint64_t revision_number = 0;
    bool fast_forward_merged = false;
    std::optional<std::string> message;
    friend bool operator==(const BranchPushResponse&, const BranchPushResponse&) = default;
};

struct RevisionListResponse {
    std::vector<RevisionItem> items;
    std::optional<varn_base::Bytes> signature_forward;
    std::optional<varn_base::Bytes> signature_backward;
    friend bool operator==(const RevisionListResponse&, const RevisionListResponse&) = default;
};

struct BranchMetadataGetResponse {
    varn_base::Bytes metadata;
    friend bool operator==(const BranchMetadataGetResponse&, const BranchMetadataGetResponse&) = default;
};

struct BranchMetadataSetResponse {
    varn_base::Bytes metadata;
    friend bool operator==(const BranchMetadataSetResponse&, const BranchMetadataSetResponse&) = default;
};

}  // namespace varn_proto::revision
