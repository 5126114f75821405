#include "varn_revision/state/working_file.hpp"

#include <chrono>

#include "varn_revision/immutable/hash_file.hpp"
#include "varn_revision/keys.hpp"
#include "varn_storage/hash_file.hpp"

namespace varn_revision::state {

using varn_base::Hash;
using varn_base::Task;

namespace {

constexpr uint32_t kFileMtimeKind = 0;

uint64_t mtime_of(const MutableValue& value) {
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = (t << 8) | value[static_cast<size_t>(i)];
    return t;
}

}  // namespace

MutableValue file_mtime_value(uint64_t mtime_ms) {
    MutableValue value{};
    for (size_t i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(mtime_ms >> (8 * i));
    return value;
}

Task<std::optional<uint64_t>> load_file_mtime(WorkingFileRepositoryHandle repository, util::RepoPath path) {
    if (!repository->mutable_store) co_return std::nullopt;
    const MutableItemKey key{mutable_key::file_mtime_key(repository->instance, path.as_str()), kFileMtimeKind};
    auto pending = handles::load_or_none(*repository->mutable_store, repository->scope, key);
    auto loaded = co_await std::move(pending);
    if (!loaded) co_return std::nullopt;
    const uint64_t t = mtime_of(*loaded);
    if (t == 0) co_return std::nullopt;
    co_return t;
}

Task<void> store_file_mtime(WorkingFileRepositoryHandle repository, util::RepoPath path, uint64_t mtime_ms) {
    // A time of 0 could never be told from "no record": nothing to keep.
    if (!repository->records_file_mtimes || !repository->mutable_store || mtime_ms == 0) co_return;
    const uint64_t now = repository->now_ms ? repository->now_ms()
                                            : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
    if (mtime_ms + 2000 > now) co_return;
    const Hash key = mutable_key::file_mtime_key(repository->instance, path.as_str());
    auto pending =
        handles::store(*repository->mutable_store, repository->scope, key, file_mtime_value(mtime_ms), kFileMtimeKind);
    (void)co_await std::move(pending);
}

Task<void> store_file_mtimes(MutableHandle store, MutablePartition scope, std::vector<FileMtimeEntry> entries) {
    for (const auto& entry : entries) {
        auto pending = handles::store(store, scope, entry.key, file_mtime_value(entry.mtime_ms), kFileMtimeKind);
        (void)co_await std::move(pending);
    }
}

Task<std::expected<FileCheck, EngineError>> check_working_file(WorkingFileRepositoryHandle repository, node::Node node,
                                                               util::RepoPath path, uint64_t mtime_ms, uint64_t size,
                                                               bool skip_record, FileLocator locate) {
    if (size != node.size) co_return FileCheck{true, Hash{}};

    std::optional<uint64_t> recorded;
    if (!skip_record) {
        auto pending = load_file_mtime(repository, path);
        recorded = co_await std::move(pending);
    }
    if (recorded && *recorded == mtime_ms) co_return FileCheck{false, Hash{}};

    if (!repository->working_tree)
        co_return varn_error_set::fail(
            varn_error_set::kind::InvalidArguments{"repository context has no working-tree path"});
    std::optional<FileLocation> located;
    if (locate) {
        auto at = locate(path);
        if (!at)
            co_return std::unexpected(
                EngineError(varn_error_set::foreign_error(std::move(at.error()), "Failed to hash file")));
        located = std::move(*at);
    } else {
        auto at = path.to_fs_path(*repository->working_tree);
        if (!at)
            co_return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(at.error()), "Failed to hash file"));
        located = FileLocation{std::move(*at), nullptr};
    }
    const std::filesystem::path* full = &located->path;

    auto hashing = immutable::hash_file(repository->content, *full, node.address, node.size);
    auto hashed = co_await std::move(hashing);
    if (!hashed)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(hashed.error()), "Failed to hash file"));
    const Hash hash = *hashed;

    bool same = hash == node.address.hash;
    if (!same) {
        if (size > kCompareLimit || node.address.hash.is_zero()) co_return FileCheck{true, hash};
        auto comparing = varn_storage::write::file_matches_stored_content(
            repository->content.store, repository->content.partition, node.address, *full, size);
        same = co_await std::move(comparing);
        if (!same) co_return FileCheck{true, hash};
    }
    auto storing = store_file_mtime(repository, std::move(path), mtime_ms);
    co_await std::move(storing);
    co_return FileCheck{false, hash};
}

}  // namespace varn_revision::state
