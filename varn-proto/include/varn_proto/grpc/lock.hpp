#pragma once
// Messages of wyv.lock.LockService and wyv.rpc.AdminService.
#include <optional>
#include <string>
#include <vector>

#include "varn_proto/common.hpp"

namespace varn_proto::lock {

inline constexpr std::string_view kService = "wyv.lock.LockService";

using varn_proto::Resource;

struct Lock {
    std::optional<Resource> resource;
    std::string owner;
    std::optional<Timestamp> locked_at;
    friend bool operator==(const Lock&, const Lock&) = default;
};

// Lock, Status and Unlock send the same single field.
struct ResourcesRequest {
    std::vector<Resource> resources;
    friend bool operator==(const ResourcesRequest&, const ResourcesRequest&) = default;
};
using LockRequest = ResourcesRequest;
using StatusRequest = ResourcesRequest;
using UnlockRequest = ResourcesRequest;

struct AdminLockRequest {
    std::vector<Resource> resources;
    std::string owner;
    friend bool operator==(const AdminLockRequest&, const AdminLockRequest&) = default;
};

// Each filter is absent (no filter) or present, also when empty.
struct QueryRequest {
    std::optional<varn_base::Bytes> branch;
    std::optional<std::string> owner;
    std::optional<std::string> description;
    friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

struct LockResponse {
    std::vector<Lock> locks;
    friend bool operator==(const LockResponse&, const LockResponse&) = default;
};

struct AdminLockResponse {
    std::vector<Lock> locks;
    friend bool operator==(const AdminLockResponse&, const AdminLockResponse&) = default;
};

struct QueryResponse {
    std::vector<Lock> result;
    friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

struct StatusResponse {
    std::vector<Lock> locks;
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct UnlockResponse {
    std::vector<Resource> resources;
    friend bool operator==(const UnlockResponse&, const UnlockResponse&) = default;
};

}  // namespace varn_proto::lock

namespace varn_proto::admin {

inline constexpr std::string_view kService = "wyv.rpc.AdminService";

struct ObliterateRequest {
    std::optional<Address> address;
    friend bool operator==(const ObliterateRequest&, const ObliterateRequest&) = default;
};

struct ObliterateResponse {
    friend bool operator==(const ObliterateResponse&, const ObliterateResponse&) = default;
};

}  // namespace varn_proto::admin
