#include "varn_revision/branch/lookup.hpp"

#include "varn_revision/branch/latest.hpp"
#include "varn_revision/branch_lookup.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/immutable/read.hpp"
#include "varn_revision/runtime.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision::branch {

using varn_transport::BranchSelector;
using varn_transport::RemoteBranch;
using varn_transport::RevisionProtocol;
using varn_transport::TransportError;
using Client = std::shared_ptr<RevisionProtocol>;

namespace {

BranchError branch_not_found(std::string text, std::source_location where = std::source_location::current()) {
    return BranchError(varn_error_set::error(kind::BranchNotFound{std::move(text)}, where));
}

Task<std::expected<Client, BranchError>> client_of(std::shared_ptr<repository::Connection> connection,
                                                   Id16 repository) {
    auto client = co_await connection->revision_client(repository);
    if (!client)
        co_return std::unexpected(varn_error_set::forward_error<BranchError>(
            std::move(client.error()), "Failed to connect to remote revision service"));
    co_return std::move(*client);
}

// One branch from the service, the asked id filled in.
Task<std::expected<RemoteBranch, TransportError>> ask(Client client, BranchSelector selector) {
    auto answer = co_await client->branch_get(selector);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return varn_transport::answer_for(selector, std::move(*answer));
}

BranchInfoRecord remote_record(const RemoteBranch& b) {
    return BranchInfoRecord{false, b.deleted, b.id, b.latest, b.metadata};
}

// The service's answer for a branch text, as the remote mode and the name
// fallback report it: a branch it does not know is `BranchNotFound` with
// the text, other failures an `Internal` that wraps them.
Task<std::expected<BranchInfoRecord, BranchError>> remote_by_text(std::shared_ptr<repository::Connection> connection,
                                                                  Id16 repository, BranchSelector selector,
                                                                  std::string text) {
    auto client = co_await client_of(connection, repository);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto answer = co_await ask(*client, std::move(selector));
    if (answer) co_return remote_record(*answer);
    if (answer.error().is<kind::NotFound>()) co_return std::unexpected(branch_not_found(std::move(text)));
    co_return std::unexpected(
        BranchError(varn_error_set::foreign_error(std::move(answer.error()), "Failed to get information from remote")));
}

BranchInfoRecord placeholder(const Id16& id) { return BranchInfoRecord{false, false, id, Hash{}, Hash{}}; }

}  // namespace

LookupMode lookup_mode(bool local, bool remote) {
    if (remote) return LookupMode::Remote;
    if (local) return LookupMode::Local;
    return LookupMode::Default;
}

LookupMode current_lookup_mode() {
    auto call = runtime::try_execution_context();
    if (!call) return LookupMode::Default;
    return lookup_mode(call->globals.local != 0, call->globals.remote != 0);
}

std::optional<Id16> parse_branch_id(std::string_view text) {
    Id16 id{};
    if (text.size() != 2 * id.size() || !varn_base::decode_hex_exact(text, id)) return std::nullopt;
    return id;
}

Task<std::expected<BranchInfoRecord, BranchError>> remote_branch_info(std::shared_ptr<repository::Connection> connection,
                                                                      Id16 repository, Id16 branch) {
    auto client = co_await client_of(std::move(connection), repository);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto answer = co_await ask(*client, BranchSelector(branch));
    auto mapped = context_not_found_remote(std::move(answer), "Failed to get information from remote", branch);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    BranchInfoRecord record = remote_record(*mapped);
    record.id = branch;
    co_return record;
}

Task<std::expected<Hash, BranchError>> load_branch_metadata(ContextHandle context, Id16 branch) {
    auto local = co_await load_branch_record(context, kBranchMetadata, branch);
    if (local) co_return hash_of(*local);
    auto connection = co_await repository::with_remote_lock(context);
    if (!connection) co_return std::unexpected(std::move(local.error()));
    auto remote = co_await remote_branch_info(std::move(*connection), context->repository_id, branch);
    if (!remote || remote->metadata.is_zero()) co_return std::unexpected(std::move(local.error()));
    co_return remote->metadata;
}

Task<std::expected<Hash, BranchError>> store_branch_metadata(ContextHandle context, MetadataBlob blob, Id16 branch) {
    auto written = co_await metadata::write_metadata(blob.bytes(), context->content_target(),
                                                     repository::write_options(*context));
    if (!written)
        co_return std::unexpected(
            varn_error_set::forward_error<BranchError>(std::move(written.error()), "Failed to serialize branch metadata"));
    auto stored = co_await store_branch_record(context, kBranchMetadata, branch, value_of(*written));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return *written;
}

Task<std::expected<MetadataBlob, BranchError>> deserialize_branch_metadata(ContextHandle context, Hash hash) {
    auto blob = co_await metadata::read_metadata(context->content_target(), repository::read_options(*context), hash);
    if (!blob)
        co_return std::unexpected(
            varn_error_set::forward_error<BranchError>(std::move(blob.error()), "Failed to deserialize branch metadata"));
    co_return std::move(*blob);
}

Task<std::expected<MetadataBlob, BranchError>> read_branch_metadata(ContextHandle context, Id16 branch) {
    auto hash = co_await load_branch_metadata(context, branch);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    co_return co_await deserialize_branch_metadata(context, *hash);
}

Task<std::expected<MetadataBlob, BranchError>> refresh_branch_metadata(ContextHandle context, Id16 branch) {
    // Only the local record counts here: a record found through the remote
    // would otherwise never get its local copy.
    auto record = co_await load_branch_record(context, kBranchMetadata, branch);
    std::expected<MetadataBlob, BranchError> local = std::unexpected(BranchError::internal("unreachable"));
    if (record)
        local = co_await deserialize_branch_metadata(context, hash_of(*record));
    else
        local = std::unexpected(std::move(record.error()));
    if (local) co_return local;
    auto connection = co_await repository::with_remote_lock(context);
    if (!connection) co_return local;
    auto remote = co_await remote_branch_info(std::move(*connection), context->repository_id, branch);
    if (!remote) co_return local;
    auto stored = co_await store_branch_record(context, kBranchMetadata, branch, value_of(remote->metadata));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return co_await deserialize_branch_metadata(context, remote->metadata);
}

Task<std::expected<BranchSummary, BranchError>> walk_branch_metadata(ContextHandle context, MetadataBlob metadata,
                                                                     Id16 branch) {
    auto latest = co_await load_branch_latest(context, branch);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    BranchFields fields;
    BranchMetadata::read_all(metadata.bytes(), fields);
    if (fields.stack.empty() && fields.parent != Id16{})
        fields.stack.push_back(BranchPoint{fields.branch_point.bytes, fields.parent});
    co_return BranchSummary{std::move(fields.name),    std::move(fields.category), std::move(fields.creator),
                            std::move(fields.stack),   branch,
                            *latest,                   fields.created};
}

Task<std::expected<Hash, BranchError>> load_remote_branch_latest(std::shared_ptr<repository::Connection> connection,
                                                                 Id16 repository, Id16 branch) {
    auto client = co_await client_of(std::move(connection), repository);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto answer = co_await ask(*client, BranchSelector(branch));
    if (!answer) co_return std::unexpected(branch_not_found(varn_base::encode_hex(branch)));
    co_return answer->latest;
}

Task<bool> is_branch_archived(ContextHandle context, Hash metadata, std::optional<std::string> name, Id16 branch) {
    auto blob = co_await deserialize_branch_metadata(context, metadata);
    if (!blob) co_return false;
    auto stored = BranchMetadata::name(blob->bytes());
    if (!stored) co_return false;
    if (name && *name == *stored) co_return false;
    auto mapped = co_await resolve_branch_id(context, std::string(*stored));
    if (!mapped) co_return true;
    co_return *mapped != branch;
}

Task<std::expected<Id16, BranchError>> resolve_branch(ContextHandle context, std::string name) {
    if (auto id = parse_branch_id(name); id && *id != Id16{}) co_return *id;

    const MutableItemKey key = name_key(name);
    auto mapped = co_await handles::load(context->mutable_store, context->repository_id, key.hash, key.kind);
    if (mapped) co_return id_of(*mapped);

    auto connection = co_await repository::with_remote_lock(context);
    if (connection) {
        auto client = co_await (*connection)->revision_client(context->repository_id);
        if (client) {
            auto answer = co_await ask(*client, BranchSelector(name));
            if (answer && answer->id != Id16{}) {
                // What the remote said is kept; a refused write changes nothing.
                auto named = co_await store_branch_name_id(context, name, answer->id);
                (void)named;
                auto recorded = co_await store_branch_record(context, kBranchMetadata, answer->id,
                                                             value_of(answer->metadata));
                (void)recorded;
                co_return answer->id;
            }
        }
    }

    const Id16 derived = varn_storage::derive_id16(std::string_view(name));
    if (derived != Id16{}) {
        auto latest = co_await load_branch_latest(context, derived);
        if (latest && !latest->is_zero()) {
            auto named = co_await store_branch_name_id(context, name, derived);
            (void)named;
            co_return derived;
        }
    }
    co_return std::unexpected(branch_not_found(std::move(name)));
}

Task<std::expected<BranchInfoRecord, BranchError>> load_branch_info(ContextHandle context, std::string branch) {
    co_return co_await load_branch_info(std::move(context), std::move(branch), current_lookup_mode());
}

Task<std::expected<BranchInfoRecord, BranchError>> load_branch_info(ContextHandle context, std::string branch,
                                                                    LookupMode mode) {
    const std::optional<Id16> given_id = parse_branch_id(branch);
    if (mode == LookupMode::Remote) {
        auto connection = co_await repository::with_remote_lock(context);
        if (!connection) co_return std::unexpected(branch_not_found(std::move(branch)));
        BranchSelector selector = given_id ? BranchSelector(*given_id) : BranchSelector(branch);
        co_return co_await remote_by_text(std::move(*connection), context->repository_id, std::move(selector),
                                          std::move(branch));
    }
    if (mode == LookupMode::Local) {
        Id16 id{};
        if (given_id) {
            id = *given_id;
        } else {
            auto resolved = co_await resolve_branch_id(context, branch);
            if (!resolved) co_return std::unexpected(std::move(resolved.error()));
            id = *resolved;
        }
        auto metadata = co_await load_branch_record(context, kBranchMetadata, id);
        if (!metadata) co_return std::unexpected(std::move(metadata.error()).context("loading branch metadata locally"));
        auto head = co_await load_branch_record(context, kBranchHead, id);
        const Hash latest = head ? hash_of(*head) : Hash{};
        const bool archived = co_await is_branch_archived(context, hash_of(*metadata), branch, id);
        co_return BranchInfoRecord{true, archived, id, latest, hash_of(*metadata)};
    }

    Id16 id{};
    if (given_id) {
        id = *given_id;
    } else {
        auto resolved = co_await resolve_branch(context, branch);
        if (!resolved) {
            auto connection = co_await repository::with_remote_lock(context);
            if (!connection) co_return std::unexpected(branch_not_found(std::move(branch)));
            co_return co_await remote_by_text(std::move(*connection), context->repository_id, BranchSelector(branch),
                                              branch);
        }
        id = *resolved;
    }
    auto metadata = co_await load_branch_metadata(context, id);
    if (metadata) {
        auto latest = co_await load_branch_latest(context, id);
        const Hash head = latest ? *latest : Hash{};
        const bool archived = co_await is_branch_archived(context, *metadata, std::nullopt, id);
        co_return BranchInfoRecord{true, archived, id, head, *metadata};
    }
    auto connection = co_await repository::with_remote_lock(context);
    if (!connection) co_return placeholder(id);
    auto remote = co_await remote_branch_info(std::move(*connection), context->repository_id, id);
    if (remote) co_return *remote;
    co_return placeholder(id);
}

Task<std::expected<void, BranchError>> create_local_branch(ContextHandle context, std::string name, Id16 id,
                                                           Hash metadata, Hash latest) {
    auto known = co_await load_branch_record(context, kBranchMetadata, id);
    if (!known) {
        auto stored = co_await store_branch_record(context, kBranchMetadata, id, value_of(metadata));
        if (!stored) co_return std::unexpected(std::move(stored.error()).context("Failed to create local branch"));
        auto named = co_await store_branch_name_id(context, name, id);
        if (!named) co_return std::unexpected(std::move(named.error()).context("Failed to create local branch"));
    }
    if (latest.is_zero()) co_return std::expected<void, BranchError>{};
    auto moved = co_await store_branch_latest(context, id, latest, true);
    if (!moved) co_return std::unexpected(std::move(moved.error()).context("Failed to create local branch"));
    co_await store_branch_last_sync(context, id, latest);
    co_return std::expected<void, BranchError>{};
}

}  // namespace varn_revision::branch
