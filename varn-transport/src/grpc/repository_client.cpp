#include "varn_transport/grpc/repository_client.hpp"

#include <fmt/format.h>

#include "grpc/messages.hpp"
#include "varn_proto/grpc/repository.hpp"
#include "varn_transport/grpc/client.hpp"

namespace varn_transport::grpc {
namespace {

namespace pb = varn_proto::repository;
namespace kind = varn_error_set::kind;
using varn_base::Hash;
using varn_base::Task;
using detail::ask;
using detail::decode_answer;
using detail::encode_message;
using detail::from_hash;
using detail::from_id;
using detail::into_hash;
using detail::into_id;

std::string method(std::string_view name) { return fmt::format("/varn.repository.v1.RepositoryService/{}", name); }

RemoteRepository record_of(const pb::Repository& r) { return RemoteRepository{into_id(r.id), r.name, into_hash(r.metadata)}; }

}  // namespace

Task<std::shared_ptr<RepositoryClient>> RepositoryClient::create(std::shared_ptr<SharedChannel> shared,
                                                                 std::string auth_url, std::string identity) {
    auto making = UnaryClient::create(std::move(shared),
                                      ClientConfig{kChannelTarget, kDefaultMaxResponse, TokenKind::User, false},
                                      auth::RepositoryId{}, std::move(auth_url), std::move(identity));
    auto client = co_await std::move(making);
    co_return std::make_shared<RepositoryClient>(std::move(client));
}

RepositoryClient::RepositoryClient(std::shared_ptr<UnaryClient> client) : client_(std::move(client)) {}
RepositoryClient::~RepositoryClient() = default;

Task<std::expected<RemoteRepository, TransportError>> RepositoryClient::repository_create(
    RepositoryKey id, std::string name, std::string description, RepositoryKey default_branch_id,
    std::string default_branch_name, std::string creator) {
    auto build = [&] {
        return encode_message(
            pb::RepositoryCreateRequest{from_id(id), name, description, from_id(default_branch_id), default_branch_name, creator});
    };
    auto asking = ask<pb::RepositoryCreateResponse>(*client_, method("RepositoryCreate"), build);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->repository)
        co_return std::unexpected(TransportError::internal("RepositoryCreate response missing repository"));
    co_return record_of(*answer->repository);
}

Task<std::expected<void, TransportError>> RepositoryClient::repository_delete(RepositoryKey id) {
    auto build = [&] { return encode_message(pb::RepositoryDeleteRequest{from_id(id)}); };
    auto calling = client_->call(method("RepositoryDelete"), build);
    auto body = co_await std::move(calling);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, TransportError>();
}

Task<std::expected<RemoteRepository, TransportError>> RepositoryClient::repository_get(std::optional<RepositoryKey> id,
                                                                                       std::optional<std::string> name) {
    if (!id && !name) co_return std::unexpected(TransportError::internal("query: No query parameters specified"));
    auto build = [&] {
        pb::RepositoryGetRequest r;
        if (id)
            r.query = from_id(*id);
        else
            r.query = *name;
        return encode_message(r);
    };
    auto asking = ask<pb::RepositoryGetResponse>(*client_, method("RepositoryGet"), build);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->repository) co_return std::unexpected(TransportError(varn_error_set::error(kind::NotFound{})));
    co_return record_of(*answer->repository);
}

Task<std::expected<std::vector<RemoteRepository>, TransportError>> RepositoryClient::repository_list() {
    auto build = [] { return encode_message(pb::RepositoryListRequest{}); };
    auto calling = client_->call_stream(method("RepositoryList"), build);
    auto bodies = co_await std::move(calling);
    if (!bodies) co_return std::unexpected(std::move(bodies.error()));
    std::vector<RemoteRepository> out;
    for (const auto& body : *bodies) {
        auto answer = decode_answer<pb::RepositoryListResponse>(body);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (answer->repository) out.push_back(record_of(*answer->repository));
    }
    co_return out;
}

Task<std::expected<Hash, TransportError>> RepositoryClient::repository_metadata_get(RepositoryKey id) {
    auto build = [&] { return encode_message(pb::RepositoryMetadataGetRequest{from_id(id)}); };
    auto asking = ask<pb::RepositoryMetadataGetResponse>(*client_, method("RepositoryMetadataGet"), build);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return into_hash(answer->metadata);
}

Task<std::expected<std::pair<bool, Hash>, TransportError>> RepositoryClient::repository_metadata_set(RepositoryKey id,
                                                                                                    Hash expected,
                                                                                                    Hash metadata) {
    auto build = [&] {
        return encode_message(pb::RepositoryMetadataSetRequest{from_id(id), from_hash(expected), from_hash(metadata)});
    };
    auto asking = ask<pb::RepositoryMetadataSetResponse>(*client_, method("RepositoryMetadataSet"), build);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    Hash got = into_hash(answer->metadata);
    co_return std::make_pair(got == metadata, got);
}

}  // namespace varn_transport::grpc
