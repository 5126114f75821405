#include "varn_revision/branch/records.hpp"

#include <algorithm>

#include "varn_base/log.hpp"
#include "varn_revision/branch_lookup.hpp"
#include "varn_revision/util/lower.hpp"
#include "varn_storage/keys.hpp"

namespace varn_revision::branch {

MutableItemKey record_key(std::string_view item, const Id16& repository, const Id16& branch) {
    return varn_storage::mutable_key::pair_key(item, repository, branch);
}

MutableItemKey name_key(std::string_view name) {
    const std::string lower = util::to_lower(name);
    return varn_storage::mutable_key::branch_key(kNameId, varn_storage::LowerCased(lower));
}

Id16 id_of(const MutableValue& v) {
    Id16 id{};
    std::copy_n(v.begin(), id.size(), id.begin());
    return id;
}

Task<std::expected<MutableValue, BranchError>> load_branch_record(ContextHandle context, std::string_view item,
                                                                  Id16 branch) {
    const std::string name(item);
    const MutableItemKey key = record_key(name, context->repository_id, branch);
    auto loaded = co_await handles::load(context->mutable_store, context->repository_id, key.hash, key.kind);
    if (loaded) {
        varn_base::log::write(varn_base::log::kDebug, kLogTarget, "Load {} for branch {} repository {}: {}", name,
                              varn_base::encode_hex(branch), varn_base::encode_hex(context->repository_id),
                              varn_base::encode_hex(*loaded));
        co_return *loaded;
    }
    co_return context_not_found_record(std::move(loaded), "Failed to load data from mutable store", branch);
}

Task<std::expected<void, BranchError>> store_branch_record(ContextHandle context, std::string_view item, Id16 branch,
                                                           MutableValue value) {
    const std::string name(item);
    const MutableItemKey key = record_key(name, context->repository_id, branch);
    // Written before the write-access test, so a refused store still shows
    // what it would have written.
    varn_base::log::write(varn_base::log::kDebug, kLogTarget, "Store {} = {} for branch {} repository {}", name,
                          varn_base::encode_hex(value), varn_base::encode_hex(branch),
                          varn_base::encode_hex(context->repository_id));
    if (!context->has_write_access()) co_return varn_error_set::fail(kind::WriteRequired{});
    auto stored = co_await handles::store(context->mutable_store, context->repository_id, key.hash, value, key.kind);
    if (!stored)
        co_return std::unexpected(
            varn_error_set::forward_error<BranchError>(std::move(stored.error()), "Failed to store data in mutable store"));
    co_return std::expected<void, BranchError>{};
}

Task<std::expected<void, BranchError>> store_branch_name_id(ContextHandle context, std::string_view name, Id16 branch) {
    const MutableItemKey key = name_key(name);
    if (!context->has_write_access()) co_return varn_error_set::fail(kind::WriteRequired{});
    MutableValue value{};
    std::copy(branch.begin(), branch.end(), value.begin());
    auto stored = co_await handles::store(context->mutable_store, context->repository_id, key.hash, value, key.kind);
    if (!stored)
        co_return std::unexpected(
            varn_error_set::forward_error<BranchError>(std::move(stored.error()), "Failed to store name-to-id mapping"));
    co_return std::expected<void, BranchError>{};
}

Task<std::expected<Id16, BranchError>> resolve_branch_id(ContextHandle context, std::string_view name) {
    const std::string given(name);
    const MutableItemKey key = name_key(given);
    auto loaded = co_await handles::load(context->mutable_store, context->repository_id, key.hash, key.kind);
    if (loaded) co_return id_of(*loaded);
    co_return context_not_found_name(std::expected<Id16, StorageError>(std::unexpected(std::move(loaded.error()))),
                                     "Failed to resolve branch name", given);
}

Task<bool> has_branch_metadata(ContextHandle context, Id16 branch) {
    auto loaded = co_await load_branch_record(std::move(context), kBranchMetadata, branch);
    co_return loaded.has_value();
}

}  // namespace varn_revision::branch
