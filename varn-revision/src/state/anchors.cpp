#include "varn_revision/state/anchors.hpp"

#include <cstring>

#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/fs_steps.hpp"

namespace varn_revision::state {

namespace {

constexpr std::string_view kInstanceTarget = "varn_revision::instance";

// The legacy anchor file `name` in the engine folder, read on the blocking
// pool; none when it cannot be read (the job failing included).
varn_base::Task<std::expected<std::optional<std::array<uint8_t, 48>>, AnchorError>> read_legacy(
    std::optional<std::filesystem::path> engine_folder, std::string_view name) {
    if (!engine_folder)
        co_return varn_error_set::fail(varn_error_set::kind::InvalidArguments{"repository context has no working-tree path"});
    auto job = varn_base::runtime::spawn_blocking([path = *engine_folder / name] { return read_legacy_anchor(path); });
    auto read = co_await std::move(job);
    if (!read || !*read) co_return std::nullopt;
    co_return std::optional(**read);
}

varn_base::Hash hash_of(std::span<const uint8_t> bytes) { return varn_base::Hash::from_slice(bytes.first(32)); }

}  // namespace

MutableItemKey instance_item_key(std::string_view item, const Id16& instance) {
    return varn_storage::mutable_key::instance_key(item, instance);
}

MutableItemKey instance_metadata_key(const Id16& instance) {
    return varn_storage::mutable_key::instance_metadata_key(instance);
}

std::expected<Id16, varn_base::IoError> read_instance_id(const std::filesystem::path& path) {
    Id16 id{};
    if (auto ok = fs_steps::read_file_head(path, id); !ok) return std::unexpected(std::move(ok.error()));
    return id;
}

std::expected<std::array<uint8_t, 48>, varn_base::IoError> read_legacy_anchor(const std::filesystem::path& path) {
    std::array<uint8_t, 48> anchor{};
    if (auto ok = fs_steps::read_file_head(path, anchor); !ok) return std::unexpected(std::move(ok.error()));
    return anchor;
}

std::expected<AnchoredStates, EngineError> State::deserialize_anchor(const ContentReader& reader,
                                                                     const AnchorLoads& loads) {
    VARN_TRY(current, loads.current(), "Failed to deserialize anchor");
    auto current_state = State::read_state_data(reader, current.signature);
    if (!current_state) return std::unexpected(std::move(current_state.error()));
    AnchoredStates out{std::move(*current_state), nullptr, current.branch};
    // A staged anchor that cannot be loaded counts as none.
    std::optional<varn_base::Hash> staged;
    if (loads.staged)
        if (auto loaded = loads.staged()) staged = *loaded;
    if (staged && *staged != current.signature) {
        auto staged_state = State::read_state_data(reader, *staged);
        if (!staged_state) return std::unexpected(std::move(staged_state.error()));
        out.staged = std::move(*staged_state);
    }
    return out;
}

namespace instance {

varn_base::Task<std::expected<CurrentAnchor, AnchorError>> load_current_anchor(repository::ContextHandle context) {
    const Id16& instance = context->instance_id.bytes;
    auto load_anchor = handles::load_or_none(context->mutable_store, context->repository_id,
                                             instance_item_key(kAnchorCurrent, instance));
    const std::optional<MutableValue> anchor = co_await std::move(load_anchor);
    auto load_branch = handles::load_or_none(context->mutable_store, context->repository_id,
                                             instance_item_key(kAnchorCurrentBranch, instance));
    const std::optional<MutableValue> branch = co_await std::move(load_branch);
    if (branch) {
        CurrentAnchor out;
        if (anchor) out.signature = hash_of(*anchor);
        std::memcpy(out.branch.data(), branch->data(), out.branch.size());
        co_return out;
    }
    auto read = read_legacy(context->engine_folder(), "current");
    auto file = co_await std::move(read);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (!*file) co_return std::unexpected(AnchorError::internal("anchor branch is missing"));
    varn_base::log::write(2, kInstanceTarget, "Loaded current anchor from legacy file (mutable store keys absent)");
    CurrentAnchor out;
    out.signature = hash_of(**file);
    std::memcpy(out.branch.data(), (*file)->data() + 32, out.branch.size());
    co_return out;
}

varn_base::Task<std::expected<std::optional<varn_base::Hash>, AnchorError>> load_staged_anchor(
    repository::ContextHandle context) {
    auto load = handles::load_or_none(context->mutable_store, context->repository_id,
                                      instance_item_key(kAnchorStaged, context->instance_id.bytes));
    const std::optional<MutableValue> staged = co_await std::move(load);
    if (staged) co_return std::optional(hash_of(*staged));
    auto read = read_legacy(context->engine_folder(), "staged");
    auto file = co_await std::move(read);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (!*file) co_return std::nullopt;
    const varn_base::Hash anchor = hash_of(**file);
    if (anchor.is_zero()) co_return std::nullopt;
    varn_base::log::write(2, kInstanceTarget, "Loaded staged anchor from legacy file (mutable store key absent)");
    co_return std::optional(anchor);
}

namespace {

varn_base::Task<std::expected<void, AnchorError>> store_item(repository::ContextHandle context, std::string_view item,
                                                             MutableValue value, const char* failure) {
    if (!context->has_write_access())
        co_return std::unexpected(AnchorError(varn_error_set::error(varn_error_set::kind::WriteRequired{})));
    auto stored = co_await context->mutable_store.store(
        context->repository_id, instance_item_key(item, context->instance_id.bytes), value);
    if (!stored)
        co_return std::unexpected(AnchorError(varn_error_set::foreign_error(std::move(stored.error()), failure)));
    co_return std::expected<void, AnchorError>{};
}

}  // namespace

varn_base::Task<std::expected<void, AnchorError>> store_current_anchor(repository::ContextHandle context,
                                                                       varn_base::Hash anchor) {
    return store_item(std::move(context), kAnchorCurrent, anchor.bytes, "failed to store current anchor");
}

varn_base::Task<std::expected<void, AnchorError>> store_current_anchor_branch(repository::ContextHandle context,
                                                                              Id16 branch) {
    MutableValue value{};
    std::memcpy(value.data(), branch.data(), branch.size());
    return store_item(std::move(context), kAnchorCurrentBranch, value, "failed to store current anchor branch");
}

varn_base::Task<std::expected<void, AnchorError>> store_staged_anchor(repository::ContextHandle context,
                                                                      varn_base::Hash anchor) {
    return store_item(std::move(context), kAnchorStaged, anchor.bytes, "failed to store staged anchor");
}

varn_base::Task<std::expected<void, AnchorError>> clear_staged_anchor(repository::ContextHandle context) {
    return store_staged_anchor(std::move(context), varn_base::Hash{});
}

}  // namespace instance

varn_base::Task<std::expected<AnchoredStates, EngineError>> load_anchored_states(ContentReader reader,
                                                                                 repository::ContextHandle context) {
    auto load_current = instance::load_current_anchor(context);
    auto current = co_await std::move(load_current);
    auto load_staged = instance::load_staged_anchor(std::move(context));
    auto staged = co_await std::move(load_staged);
    // The state reads are blocking; the loads hand over what was loaded.
    auto job = varn_base::runtime::spawn_blocking(
        [reader = std::move(reader), current = std::move(current), staged = std::move(staged)]() mutable {
            AnchorLoads loads{[&] { return std::move(current); }, [&] { return std::move(staged); }};
            return State::deserialize_anchor(reader, loads);
        });
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(EngineError(varn_error_set::foreign_error(done.error(), "Task failure")));
    co_return std::move(*done);
}

}  // namespace varn_revision::state
