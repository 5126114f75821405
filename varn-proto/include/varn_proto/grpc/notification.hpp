#pragma once
// Messages of varn.notification.NotificationService.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn_proto/common.hpp"

namespace varn_proto::notification {

inline constexpr std::string_view kService = "varn.notification.NotificationService";
inline constexpr std::string_view kSubscribePath = "/varn.notification.NotificationService/Subscribe";

using varn_proto::Resource;

struct SubscribeRequest {
    varn_base::Bytes repository;  // 16 raw bytes; left out when empty
    friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

struct BranchCreated {
    varn_base::Bytes branch;
    friend bool operator==(const BranchCreated&, const BranchCreated&) = default;
};

struct BranchDeleted {
    varn_base::Bytes branch;
    friend bool operator==(const BranchDeleted&, const BranchDeleted&) = default;
};

struct BranchPushed {
    varn_base::Bytes revision;
    uint64_t revision_number = 0;
    varn_base::Bytes branch;
    std::string user_id;
    friend bool operator==(const BranchPushed&, const BranchPushed&) = default;
};

struct ResourceLocked {
    std::string user_id;
    std::vector<Resource> resources;
    friend bool operator==(const ResourceLocked&, const ResourceLocked&) = default;
};

struct ResourceUnlocked {
    std::string user_id;
    std::vector<Resource> resources;
    friend bool operator==(const ResourceUnlocked&, const ResourceUnlocked&) = default;
};

struct Obliterate {
    std::optional<Address> address;
    varn_base::Bytes repository;
    friend bool operator==(const Obliterate&, const Obliterate&) = default;
};

struct ExtensionEvent {
    std::string type;
    std::optional<Any> payload;
    friend bool operator==(const ExtensionEvent&, const ExtensionEvent&) = default;
};

// The event's kind, fields 4 to 10 in this order (members Other,
// BranchPushed, ResourceLocked, ResourceUnlocked, BranchDeleted,
// BranchCreated, Obliterate); monostate when absent.
using EventKind = std::variant<std::monostate, ExtensionEvent, BranchPushed, ResourceLocked, ResourceUnlocked,
                               BranchDeleted, BranchCreated, Obliterate>;

struct Event {
    std::string id;
    std::optional<Timestamp> time;
    varn_base::Bytes repository;
    EventKind event;
    friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace varn_proto::notification
