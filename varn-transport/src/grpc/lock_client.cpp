#include "varn_transport/grpc/lock_client.hpp"

#include <fmt/format.h>

#include "grpc/messages.hpp"
#include "varn_transport/grpc/client.hpp"

namespace varn_transport::grpc {
namespace {

namespace pb = varn_proto::lock;
using varn_base::Task;
using detail::ask;
using detail::encode_message;

std::vector<varn_proto::Resource> wire_resources(const std::vector<ResourceInfo>& resources) {
    std::vector<varn_proto::Resource> out;
    out.reserve(resources.size());
    for (const auto& r : resources) out.push_back(pb::to_wire(r));
    return out;
}

std::vector<LockInfo> lock_records(const std::vector<pb::Lock>& locks) {
    std::vector<LockInfo> out;
    out.reserve(locks.size());
    for (const auto& l : locks) out.push_back(pb::from_wire(l));
    return out;
}


}  // namespace

Task<std::shared_ptr<LockClient>> LockClient::create(std::shared_ptr<SharedChannel> shared, auth::RepositoryId repository,
                                                     std::string auth_url, std::string identity) {
    auto making = UnaryClient::create(std::move(shared),
                                      ClientConfig{kLockTarget, kChannelMaxMessage, TokenKind::Repository, true},
                                      repository, std::move(auth_url), std::move(identity));
    auto client = co_await std::move(making);
    co_return std::make_shared<LockClient>(std::move(client));
}

LockClient::LockClient(std::shared_ptr<UnaryClient> client) : client_(std::move(client)) {}
LockClient::~LockClient() = default;

Task<std::expected<std::vector<LockInfo>, TransportError>> LockClient::lock(std::vector<ResourceInfo> resources,
                                                                           std::optional<std::string> owner) {
    if (!owner) {
        auto asking = ask<pb::LockResponse>(
            *client_, "/wyv.lock.LockService/Lock",
            [&] { return encode_message(pb::LockRequest{wire_resources(resources)}); }, "Locking resources");
        auto answer = co_await std::move(asking);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        co_return lock_records(answer->locks);
    }
    auto asking = ask<pb::AdminLockResponse>(
        *client_, "/wyv.lock.LockService/AdminLock",
        [&] { return encode_message(pb::AdminLockRequest{wire_resources(resources), *owner}); }, "Locking resources");
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return lock_records(answer->locks);
}

Task<std::expected<std::vector<LockInfo>, TransportError>> LockClient::query(std::optional<std::array<uint8_t, 16>> branch,
                                                                            std::optional<std::string> owner,
                                                                            std::optional<std::string> description) {
    auto build = [&] {
        pb::QueryRequest r;
        if (branch) r.branch = detail::from_id(*branch);
        r.owner = owner;
        r.description = description;
        return encode_message(r);
    };
    auto asking = ask<pb::QueryResponse>(*client_, "/wyv.lock.LockService/Query", build, "Querying resources");
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return lock_records(answer->result);
}

Task<std::expected<std::vector<LockInfo>, TransportError>> LockClient::status(std::vector<ResourceInfo> resources) {
    auto asking = ask<pb::StatusResponse>(
        *client_, "/wyv.lock.LockService/Status",
        [&] { return encode_message(pb::StatusRequest{wire_resources(resources)}); }, "Fetching resource lock status");
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return lock_records(answer->locks);
}

Task<std::expected<std::vector<ResourceInfo>, TransportError>> LockClient::unlock(std::vector<ResourceInfo> resources) {
    auto asking = ask<pb::UnlockResponse>(
        *client_, "/wyv.lock.LockService/Unlock",
        [&] { return encode_message(pb::UnlockRequest{wire_resources(resources)}); }, "Releasing resources");
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<ResourceInfo> out;
    out.reserve(answer->resources.size());
    for (const auto& r : answer->resources) out.push_back(pb::from_wire(r));
    co_return out;
}

Task<std::shared_ptr<AdminClient>> AdminClient::create(std::shared_ptr<SharedChannel> shared, auth::RepositoryId repository,
                                                       std::string auth_url, std::string identity) {
    auto making = UnaryClient::create(std::move(shared),
                                      ClientConfig{kAdminTarget, kDefaultMaxResponse, TokenKind::Repository, true},
                                      repository, std::move(auth_url), std::move(identity));
    auto client = co_await std::move(making);
    co_return std::make_shared<AdminClient>(std::move(client));
}

AdminClient::AdminClient(std::shared_ptr<UnaryClient> client) : client_(std::move(client)) {}
AdminClient::~AdminClient() = default;

Task<std::expected<void, TransportError>> AdminClient::obliterate(varn_base::Address address) {
    auto build = [&] {
        return encode_message(varn_proto::admin::ObliterateRequest{
            varn_proto::Address{address.hash.to_buffer(), address.context.to_buffer()}});
    };
    auto calling = client_->call("/wyv.rpc.AdminService/Obliterate", build,
                                 [&] { return fmt::format("Initiating remote obliterate for address {}", address.to_text()); });
    auto body = co_await std::move(calling);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, TransportError>();
}

}  // namespace varn_transport::grpc
