#pragma once
// The lock client (wyv.lock.LockService) and the admin client
// (wyv.rpc.AdminService). Both send the repository token and the repository
// id; the lock client accepts answers up to 32 MiB, the admin client 4 MiB.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_proto/grpc/lock.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

namespace varn_transport::grpc {

class UnaryClient;

inline constexpr std::string_view kLockTarget = "varn_transport::grpc::lock_client";
inline constexpr std::string_view kAdminTarget = "varn_transport::grpc::admin_client";

using ResourceInfo = varn_proto::lock::ResourceRecord;
using LockInfo = varn_proto::lock::LockRecord;

class LockClient {
public:
    static varn_base::Task<std::shared_ptr<LockClient>> create(std::shared_ptr<SharedChannel> shared,
                                                               auth::RepositoryId repository, std::string auth_url,
                                                               std::string identity);
    explicit LockClient(std::shared_ptr<UnaryClient> client);
    ~LockClient();

    // Locks for the caller; with an owner, an admin lock on the owner's
    // behalf.
    varn_base::Task<std::expected<std::vector<LockInfo>, TransportError>> lock(std::vector<ResourceInfo> resources,
                                                                             std::optional<std::string> owner);
    // Each filter narrows the list when given (an empty text included).
    varn_base::Task<std::expected<std::vector<LockInfo>, TransportError>> query(std::optional<std::array<uint8_t, 16>> branch,
                                                                              std::optional<std::string> owner,
                                                                              std::optional<std::string> description);
    varn_base::Task<std::expected<std::vector<LockInfo>, TransportError>> status(std::vector<ResourceInfo> resources);
    varn_base::Task<std::expected<std::vector<ResourceInfo>, TransportError>> unlock(std::vector<ResourceInfo> resources);

private:
    std::shared_ptr<UnaryClient> client_;
};

class AdminClient {
public:
    static varn_base::Task<std::shared_ptr<AdminClient>> create(std::shared_ptr<SharedChannel> shared,
                                                                auth::RepositoryId repository, std::string auth_url,
                                                                std::string identity);
    explicit AdminClient(std::shared_ptr<UnaryClient> client);
    ~AdminClient();

    varn_base::Task<std::expected<void, TransportError>> obliterate(varn_base::Address address);

private:
    std::shared_ptr<UnaryClient> client_;
};

}  // namespace varn_transport::grpc
