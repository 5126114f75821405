#include "varn_proto/grpc/notification.hpp"

#include "../common_schema.hpp"

namespace varn_proto::detail {
using namespace varn_proto::notification;

template <>
struct Schema<SubscribeRequest> {
    static constexpr std::string_view name = "SubscribeRequest";
    static constexpr auto fields = std::make_tuple(field<1>("repository", &SubscribeRequest::repository));
};

template <>
struct Schema<BranchCreated> {
    static constexpr std::string_view name = "BranchCreated";
    static constexpr auto fields = std::make_tuple(field<1>("branch", &BranchCreated::branch));
};

template <>
struct Schema<BranchDeleted> {
    static constexpr std::string_view name = "BranchDeleted";
    static constexpr auto fields = std::make_tuple(field<1>("branch", &BranchDeleted::branch));
};

template <>
struct Schema<BranchPushed> {
    static constexpr std::string_view name = "BranchPushed";
    static constexpr auto fields = std::make_tuple(
        field<1>("revision", &BranchPushed::revision), field<2>("revision_number", &BranchPushed::revision_number),
        field<3>("branch", &BranchPushed::branch), field<4>("user_id", &BranchPushed::user_id));
};

template <>
struct Schema<ResourceLocked> {
    static constexpr std::string_view name = "ResourceLocked";
    static constexpr auto fields = std::make_tuple(field<1>("user_id", &ResourceLocked::user_id),
                                                   field<2>("resources", &ResourceLocked::resources));
};

template <>
struct Schema<ResourceUnlocked> {
    static constexpr std::string_view name = "ResourceUnlocked";
    static constexpr auto fields = std::make_tuple(field<1>("user_id", &ResourceUnlocked::user_id),
                                                   field<2>("resources", &ResourceUnlocked::resources));
};

template <>
struct Schema<Obliterate> {
    static constexpr std::string_view name = "Obliterate";
    static constexpr auto fields =
        std::make_tuple(field<1>("address", &Obliterate::address), field<2>("repository", &Obliterate::repository));
};

template <>
struct Schema<ExtensionEvent> {
    static constexpr std::string_view name = "ExtensionEvent";
    static constexpr auto fields =
        std::make_tuple(field<1>("type", &ExtensionEvent::type), field<2>("payload", &ExtensionEvent::payload));
};

template <>
struct Schema<Event> {
    static constexpr std::string_view name = "Event";
    static constexpr std::string_view members[] = {"Other",         "BranchPushed",  "ResourceLocked", "ResourceUnlocked",
                                                   "BranchDeleted", "BranchCreated", "Obliterate"};
    static constexpr auto fields =
        std::make_tuple(field<1>("id", &Event::id), field<2>("time", &Event::time),
                        field<3>("repository", &Event::repository), oneof<4>("event", &Event::event, members));
};

}  // namespace varn_proto::detail

VARN_PROTO_RECORD(varn_proto::notification::SubscribeRequest)
VARN_PROTO_RECORD(varn_proto::notification::BranchCreated)
VARN_PROTO_RECORD(varn_proto::notification::BranchDeleted)
VARN_PROTO_RECORD(varn_proto::notification::BranchPushed)
VARN_PROTO_RECORD(varn_proto::notification::ResourceLocked)
VARN_PROTO_RECORD(varn_proto::notification::ResourceUnlocked)
VARN_PROTO_RECORD(varn_proto::notification::Obliterate)
VARN_PROTO_RECORD(varn_proto::notification::ExtensionEvent)
VARN_PROTO_RECORD(varn_proto::notification::Event)
