#pragma once
// The repository client: repositories of a remote over
// varn.repository.v1.RepositoryService. Requests carry the user token only;
// a repository id travels in the request message, never as metadata.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

namespace varn_transport::grpc {

class UnaryClient;

using RepositoryKey = std::array<uint8_t, 16>;

struct RemoteRepository {
    RepositoryKey id{};
    std::string name;
    varn_base::Hash metadata;
    friend bool operator==(const RemoteRepository&, const RemoteRepository&) = default;
};

class RepositoryClient {
public:
    static varn_base::Task<std::shared_ptr<RepositoryClient>> create(std::shared_ptr<SharedChannel> shared,
                                                                     std::string auth_url, std::string identity);
    explicit RepositoryClient(std::shared_ptr<UnaryClient> client);
    ~RepositoryClient();

    varn_base::Task<std::expected<RemoteRepository, TransportError>> repository_create(
        RepositoryKey id, std::string name, std::string description, RepositoryKey default_branch_id,
        std::string default_branch_name, std::string creator);
    varn_base::Task<std::expected<void, TransportError>> repository_delete(RepositoryKey id);
    // By id when given (a name is then ignored), else by name; neither is an
    // error before anything is sent.
    varn_base::Task<std::expected<RemoteRepository, TransportError>> repository_get(std::optional<RepositoryKey> id,
                                                                                   std::optional<std::string> name);
    varn_base::Task<std::expected<std::vector<RemoteRepository>, TransportError>> repository_list();
    varn_base::Task<std::expected<varn_base::Hash, TransportError>> repository_metadata_get(RepositoryKey id);
    varn_base::Task<std::expected<std::pair<bool, varn_base::Hash>, TransportError>> repository_metadata_set(
        RepositoryKey id, varn_base::Hash expected, varn_base::Hash metadata);

private:
    std::shared_ptr<UnaryClient> client_;
};

}  // namespace varn_transport::grpc
