#pragma once
// Messages of wyv.lock.LockService and wyv.rpc.AdminService.
#include <array>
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

// The plain records the lock client exchanges with the engine.
struct ResourceRecord {
    std::string description;  // the repository path
    std::array<uint8_t, 16> branch{};
    std::array<uint8_t, 32> hash{};
    friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct LockRecord {
    ResourceRecord resource;
    std::string owner;
    int64_t locked_at_ms = 0;  // Unix milliseconds; 0 when the server sent none
    friend bool operator==(const LockRecord&, const LockRecord&) = default;
};

// Exactly 16 and 32 bytes, and the path.
Resource to_wire(const ResourceRecord& record);
// Short branch or hash fields become zeros; longer ones are cut.
ResourceRecord from_wire(const Resource& resource);
// An absent resource gives an empty path and zero ids.
LockRecord from_wire(const Lock& lock);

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
