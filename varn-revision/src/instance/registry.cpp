#include "varn_revision/instance/registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/fs_steps.hpp"
#include "varn_revision/handles.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/runtime.hpp"
#include "varn_revision/state/anchors.hpp"
#include "varn_revision/util/path.hpp"
#include "varn/events.hpp"

namespace varn_revision::instance {

using varn_base::Hash;
using varn_base::Task;

namespace {

constexpr const char* kInstanceTarget = "varn_revision::instance";
constexpr const char* kRepositoryTarget = "varn_revision::repository";
constexpr uint32_t kInstanceKind = 6;

void debug(const char* target, const std::string& text) {
    if (varn_base::log::max_level() <= 2) varn_base::log::emit(2, target, text);
}

Hash hash_of(const MutableValue& v) {
    Hash h;
    std::memcpy(h.bytes.data(), v.data(), v.size());
    return h;
}

MutableValue value_of(const Hash& h) {
    MutableValue v{};
    std::memcpy(v.data(), h.bytes.data(), v.size());
    return v;
}

bool all_zero(const MutableValue& v) { return v == MutableValue{}; }

std::string normalized(const std::string& path) { return util::normalize_fs_path(path); }

}  // namespace

Task<std::expected<InstanceEntry, EngineError>> read_metadata(ContextHandle context, Hash hash) {
    auto blob = co_await metadata::read_metadata(context->content_target(), repository::read_options(*context), hash);
    if (!blob)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(blob.error()),
                                                                             "failed to deserialize instance metadata"));
    const auto bytes = blob->bytes();
    InstanceEntry entry;
    if (auto text = MetadataBlob::get_string(bytes, "instance-id")) {
        auto decoded = varn_base::decode_hex(*text);
        if (decoded && decoded->size() == 16) std::memcpy(entry.id.bytes.data(), decoded->data(), 16);
    }
    if (auto path = MetadataBlob::get_string(bytes, "path")) entry.path = std::string(*path);
    if (auto created = MetadataBlob::get_u64(bytes, "created")) entry.created = *created;
    co_return entry;
}

Task<std::expected<std::vector<InstanceEntry>, EngineError>> list(ContextHandle context) {
    auto items = co_await context->mutable_store.list(context->repository_id, kInstanceKind);
    if (!items)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(items.error()), "failed to list instances"));
    std::vector<InstanceEntry> out;
    for (const auto& item : *items) {
        if (all_zero(item.value)) continue;
        auto entry = co_await read_metadata(context, hash_of(item.value));
        if (!entry || entry->id.is_zero()) continue;
        out.push_back(std::move(*entry));
    }
    co_return out;
}

Task<std::optional<InstanceId>> find_by_path(ContextHandle context, std::filesystem::path working_path) {
    auto entries = co_await list(context);
    if (!entries) co_return std::nullopt;
    const std::string wanted = normalized(working_path.string());
    for (const auto& entry : *entries) {
        if (normalized(entry.path) != wanted) continue;
        debug(kInstanceTarget, fmt::format("Recovered instance ID {} from path match", entry.id));
        co_return entry.id;
    }
    co_return std::nullopt;
}

Task<std::expected<void, varn_base::IoError>> store_id_file(std::filesystem::path path, InstanceId id) {
    auto job = varn_base::runtime::spawn_blocking([path = std::move(path), id]() -> std::expected<void, varn_base::IoError> {
        auto written = fs_steps::write_content_file(path, varn_base::Bytes::copy_of(id.bytes), false);
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    });
    auto joined = co_await std::move(job);
    if (!joined) co_return std::unexpected(varn_base::IoError::custom(varn_base::IoErrorKind::Other, "background task failed"));
    co_return std::move(*joined);
}

Task<std::expected<InstanceId, EngineError>> settle_id(ContextHandle context, std::filesystem::path working_path,
                                                      std::filesystem::path id_file) {
    auto found = co_await find_by_path(context, working_path);
    InstanceId id;
    if (found) {
        id = *found;
    } else {
        debug(kRepositoryTarget, "No matching instance found, generating new instance ID");
        id = InstanceId::generate();
    }
    auto written = co_await store_id_file(id_file, id);
    if (!written)
        co_return std::unexpected(EngineError(varn_error_set::foreign_error(
            std::move(written.error()), "Failed to write local repository state: failed to write instance ID")));
    debug(kRepositoryTarget, fmt::format("Instance ID set to: {}", id));
    co_return id;
}

Task<std::expected<void, EngineError>> register_instance(ContextHandle context, InstanceId id,
                                                        std::filesystem::path working_path, uint64_t created_ms) {
    MetadataBlob record = MetadataBlob::new_64k_buffer();
    record.set_bytes("instance-id", id.to_string());
    record.set_bytes("path", normalized(working_path.string()));
    record.set_u64("created", created_ms);
    auto written = co_await metadata::write_metadata(record.bytes(), context->content_target(),
                                                     repository::write_options(*context));
    if (!written)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(written.error()),
                                                                             "failed to serialize instance metadata"));
    if (!context->has_write_access())
        co_return std::unexpected(EngineError(varn_error_set::error(varn_error_set::kind::WriteRequired{})));
    auto stored = co_await context->mutable_store.store(context->repository_id, state::instance_metadata_key(id.bytes),
                                                        value_of(*written));
    if (!stored)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(stored.error()),
                                                                             "failed to store instance registration"));
    debug(kInstanceTarget, fmt::format("Registered instance {} with metadata hash {}", id, written->fmt_hex()));
    co_return std::expected<void, EngineError>{};
}

Task<void> ensure_registered(ContextHandle context, uint64_t now_ms) {
    auto loaded = co_await context->mutable_store.load(context->repository_id,
                                                       state::instance_metadata_key(context->instance_id.bytes));
    if (loaded && !all_zero(*loaded)) co_return;
    auto path = context->working_tree_path();
    std::expected<void, EngineError> registered;
    if (!path)
        registered = std::unexpected(std::move(path.error()));
    else
        registered = co_await register_instance(context, context->instance_id, *path, now_ms);
    if (!registered)
        varn_base::log::emit(4, kRepositoryTarget,
                             fmt::format("Failed to register instance: {}", registered.error().to_string()));
}

Task<CurrentInfo> current_info(ContextHandle context, InstanceId id, BranchName branch_name) {
    CurrentInfo info;
    auto branch = co_await handles::load_or_none(context->mutable_store, context->repository_id,
                                                 state::instance_item_key(state::kAnchorCurrentBranch, id.bytes));
    if (branch) std::memcpy(info.branch.data(), branch->data(), info.branch.size());
    if (info.branch != Id16{} && branch_name) info.branch_name = co_await branch_name(context, info.branch);
    auto current = co_await handles::load_or_none(context->mutable_store, context->repository_id,
                                                  state::instance_item_key(state::kAnchorCurrent, id.bytes));
    if (current) info.revision = hash_of(*current);
    co_return info;
}

bool folder_gone(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return false;
    // Only a clear "not there" prunes: an unreadable share keeps its anchors.
    return errno == ENOENT || errno == ENOTDIR;
}

Task<std::expected<uint32_t, EngineError>> prune_stale(ContextHandle context, BranchName branch_name,
                                                       FolderGone gone) {
    auto entries = co_await list(context);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    uint32_t pruned = 0;
    for (const auto& entry : *entries) {
        if (entry.path.empty()) continue;
        auto check = varn_base::runtime::spawn_blocking([gone, path = entry.path] { return gone(path); });
        auto answered = co_await std::move(check);
        if (!answered || !*answered) continue;
        CurrentInfo info = co_await current_info(context, entry.id, branch_name);
        if (!context->has_write_access())
            co_return std::unexpected(EngineError(varn_error_set::error(varn_error_set::kind::WriteRequired{})));
        const MutableValue zero{};
        const auto& store = context->mutable_store;
        const auto& partition = context->repository_id;
        (void)co_await store.store(partition, state::instance_metadata_key(entry.id.bytes), zero);
        (void)co_await store.store(partition, state::instance_item_key(state::kAnchorCurrent, entry.id.bytes), zero);
        (void)co_await store.store(partition, state::instance_item_key(state::kAnchorCurrentBranch, entry.id.bytes),
                                   zero);
        (void)co_await store.store(partition, state::instance_item_key(state::kAnchorStaged, entry.id.bytes), zero);
        varn::VarnRepositoryInstanceEventData event;
        event.instanceId.data = entry.id.bytes;
        event.path = entry.path;
        event.branchName = info.branch_name;
        event.branch = info.branch;
        event.revision = info.revision;
        event.stale = 1;
        runtime::emit_event(varn::VarnEvent(std::move(event)));
        ++pruned;
    }
    if (pruned != 0) {
        auto flushed = co_await repository::flush(context, false);
        if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
    co_return pruned;
}

}  // namespace varn_revision::instance
