#include "varn_revision/repository/metadata.hpp"

#include <cstring>

#include "varn_base/log.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision::repository {

using varn_base::Hash;
using varn_base::Task;

namespace {

MutableItemKey metadata_key(const Id16& repository) {
    return varn_storage::metadata_key_hash("repository-metadata", repository);
}

template <class T>
std::expected<T, EngineError> entry(std::expected<T, MetadataError>&& value) {
    if (value) return std::move(*value);
    return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(value.error()),
                                                                     "Failed to deserialize repository metadata"));
}

}  // namespace

Task<std::expected<Hash, EngineError>> metadata(ContextHandle context) {
    const MutableItemKey key = metadata_key(context->repository_id);
    auto loaded = co_await context->mutable_store.load(context->repository_id, key);
    if (loaded && *loaded != MutableValue{}) {
        Hash h;
        std::memcpy(h.bytes.data(), loaded->data(), 32);
        co_return h;
    }
    EngineError local =
        loaded ? EngineError(varn_error_set::error(varn_error_set::kind::NotFound{})).context(
                     "Failed to load repository metadata")
               : varn_error_set::forward_error<EngineError>(std::move(loaded.error()), "Failed to load repository metadata");
    auto connection = co_await with_remote_lock(context);
    if (!connection) co_return std::unexpected(std::move(local));
    auto fetched = co_await (*connection)->repository_metadata(context->repository_id);
    if (!fetched) co_return std::unexpected(std::move(local));
    // Kept only when this call may write; either way the answer is used.
    if (context->has_write_access()) {
        MutableValue value{};
        std::memcpy(value.data(), fetched->bytes.data(), 32);
        auto stored = co_await context->mutable_store.store(context->repository_id, key, value);
        (void)stored;
    }
    co_return *fetched;
}

Task<std::expected<RepositoryMetadata, EngineError>> read_metadata_record(ContextHandle context, Hash hash) {
    auto blob = co_await metadata::read_metadata(context->content_target(), read_options(*context), hash);
    if (!blob)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(blob.error()), "Repository not found"));
    const auto bytes = blob->bytes();
    RepositoryMetadata record;
    auto name = entry(MetadataBlob::get_string(bytes, "name"));
    if (!name) co_return std::unexpected(std::move(name.error()));
    record.name = std::string(*name);
    auto description = entry(MetadataBlob::get_string(bytes, "description"));
    if (!description) co_return std::unexpected(std::move(description.error()));
    record.description = std::string(*description);
    auto branch = entry(MetadataBlob::get_id(bytes, "default-branch"));
    if (!branch) co_return std::unexpected(std::move(branch.error()));
    std::memcpy(record.default_branch.data(), branch->bytes.data(), 16);
    auto branch_name = entry(MetadataBlob::get_string(bytes, "default-branch-name"));
    if (!branch_name) co_return std::unexpected(std::move(branch_name.error()));
    record.default_branch_name = std::string(*branch_name);
    auto creator = entry(MetadataBlob::get_string(bytes, "creator"));
    if (!creator) co_return std::unexpected(std::move(creator.error()));
    record.creator = std::string(*creator);
    auto created = entry(MetadataBlob::get_u64(bytes, "created"));
    if (!created) co_return std::unexpected(std::move(created.error()));
    record.created = *created;
    co_return record;
}

}  // namespace varn_revision::repository

namespace varn_revision::branch {

using varn_base::Task;

Task<std::expected<void, EngineError>> check_zero_parent(repository::ContextHandle context,
                                                         std::vector<ParentPoint> parents) {
    if (parents.empty() || !parents.front().revision.is_zero()) co_return std::expected<void, EngineError>{};
    auto hash = co_await repository::metadata(context);
    if (!hash)
        co_return std::unexpected(std::move(hash.error()).context("Failed to load repository metadata for parent validation"));
    auto record = co_await repository::read_metadata_record(context, *hash);
    if (!record)
        co_return std::unexpected(
            std::move(record.error()).context("Failed to load repository metadata for parent validation"));
    const repository::Id16& branch = parents.front().branch;
    if (branch == repository::Id16{} || branch == record->default_branch) co_return std::expected<void, EngineError>{};
    varn_base::log::emit(5, "varn_revision::branch", "Zero parent revision but parent branch is not default branch");
    co_return std::unexpected(EngineError::internal("Invalid parent"));
}

}  // namespace varn_revision::branch
