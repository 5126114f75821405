#include "varn_revision/repository/context.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "varn_base/join.hpp"
#include "varn_base/log.hpp"

namespace varn_revision::repository {

using varn_base::Task;

std::expected<std::filesystem::path, EngineError> RepositoryContext::working_tree_path() const {
    if (!working_path) return std::unexpected(EngineError::internal("repository context has no working-tree path"));
    return *working_path;
}

std::optional<std::filesystem::path> RepositoryContext::engine_folder() const {
    if (!working_path) return std::nullopt;
    return *working_path / (current_folder_name ? ".varn" : ".wyv");
}

immutable::ContentTarget RepositoryContext::content_target() const {
    return immutable::ContentTarget{immutable, repository_id, nullptr};
}

bool uses_current_engine_folder(const std::filesystem::path& root) {
    struct stat st {};
    // Links are followed; a path that cannot be queried is no directory.
    if (::stat((root / ".wyv").c_str(), &st) != 0) return true;
    return !S_ISDIR(st.st_mode);
}

immutable::ReadOptions read_options(const RepositoryContext& context) {
    immutable::ReadOptions options;
    options.keep_fetched = !context.no_cache;
    options.direct_write = context.direct_write;
    options.direct_io = context.direct_io;
    return options;
}

immutable::WriteOptions write_options(const RepositoryContext& context) {
    immutable::WriteOptions options;
    options.connect_remote = context.local_only ? 0 : 1;
    return options;
}

Task<std::expected<std::shared_ptr<varn_transport::RevisionProtocol>, TransportError>> Connection::revision_client(
    Id16 repository) {
    (void)repository;
    co_return std::unexpected(TransportError(varn_error_set::error(varn_error_set::kind::NotSupported{"revision service"})));
}

Task<ConnectOutcome> with_remote_lock(ContextHandle context) {
    std::shared_ptr<Slot> slot = context->remote;
    co_return co_await slot->with_remote_lock();
}

namespace {

Task<ConnectOutcome> connect_for(std::shared_ptr<Connector> connector, Id16 repository,
                                 std::shared_ptr<Connection> from) {
    if (!connector)
        co_return std::unexpected(TransportError(varn_error_set::error(varn_error_set::kind::NoRemote{})));
    co_return co_await connector->get_or_connect(from->remote_url(), from->identity(), repository,
                                                 kDerivedConnectionLimit);
}

Task<ContextHandle> derive(ContextHandle context, Id16 repository, bool storage) {
    ConnectOutcome outcome = co_await with_remote_lock(context);
    if (outcome) {
        std::shared_ptr<Connection> connection = std::move(*outcome);
        outcome = co_await connect_for(context->connector, repository, std::move(connection));
    }
    auto derived = std::make_shared<RepositoryContext>(*context);
    derived->repository_id = repository;
    derived->remote = Slot::settled(std::move(outcome));
    derived->is_remote = !storage;
    derived->is_remote_storage = storage;
    co_return derived;
}

}  // namespace

Task<ContextHandle> remote(ContextHandle context, Id16 repository) {
    co_return co_await derive(std::move(context), repository, false);
}

Task<ContextHandle> remote_storage(ContextHandle context, Id16 repository) {
    co_return co_await derive(std::move(context), repository, true);
}

Task<std::expected<void, EngineError>> flush_steps(Task<std::expected<void, varn_storage::StorageError>> immutable_flush,
                                                   Task<std::expected<void, varn_storage::StorageError>> mutable_flush) {
    auto first = co_await std::move(immutable_flush);
    // The mutable store is written whatever became of the immutable one.
    auto second = co_await std::move(mutable_flush);
    if (!first)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(first.error()), "Failed to flush stores to disk"));
    if (!second)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(second.error()), "Failed to flush stores to disk"));
    co_return std::expected<void, EngineError>{};
}

namespace {

Task<std::expected<void, varn_storage::StorageError>> flush_immutable(ImmutableStore store, bool sync) {
    if (!store.store()) co_return std::expected<void, varn_storage::StorageError>{};
    co_return co_await store.flush(sync ? 1 : 0);
}

Task<std::expected<void, varn_storage::StorageError>> flush_mutable(MutableHandle store, bool sync) {
    if (!store.store()) co_return std::expected<void, varn_storage::StorageError>{};
    co_return co_await store.store()->flush(sync);
}

void log_flush_failure(const char* which, const varn_storage::StorageError& error) {
    varn_base::log::emit(4, "varn_revision::repository",
                         fmt::format("Failed to flush {} store at release: {}", which, error.to_string()));
}

// Owns what the call leaves behind; the lock goes last, after both flushes.
Task<void> release_task(ImmutableStore immutable, std::optional<MutableHandle> mutable_store,
                        std::shared_ptr<const void> lock, bool sync) {
    auto first = co_await flush_immutable(immutable, sync);
    if (!first) log_flush_failure("immutable", first.error());
    if (mutable_store) {
        auto second = co_await flush_mutable(*mutable_store, sync);
        if (!second) log_flush_failure("mutable", second.error());
    }
    mutable_store.reset();
    immutable = ImmutableStore(nullptr);
    lock.reset();
}

}  // namespace

Task<std::expected<void, EngineError>> flush(ContextHandle context, bool sync) {
    co_return co_await flush_steps(flush_immutable(context->immutable, sync),
                                   flush_mutable(context->mutable_store, sync));
}

varn_base::runtime::JoinHandle<void> release(ContextHandle context, bool sync) {
    std::optional<MutableHandle> mutable_store;
    // Without a write token the call could not change the mutable store.
    if (context->write_token && context->write_token->token) mutable_store = context->mutable_store;
    auto task = release_task(context->immutable, std::move(mutable_store), context->lock, sync);
    context.reset();
    return varn_base::runtime::spawn(std::move(task));
}

}  // namespace varn_revision::repository
