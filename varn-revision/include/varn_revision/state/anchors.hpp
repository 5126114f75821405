#pragma once
// How a working copy names the states it works on: the keys of its
// per-instance mutable-store items (anchors, instance metadata), the
// instance id file, legacy anchor files, and the step that turns the
// anchors into loaded states.
//
// `State::deserialize_anchor` takes its two anchor loads as callables
// (`AnchorLoads`); `load_anchored_states` runs it with the loads that read
// a working copy's anchor items in the repository's mutable store, falling
// back to the anchor files older working copies kept.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "varn_base/io_error.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/handles.hpp"
#include "varn_revision/keys.hpp"
#include "varn_revision/repository/context.hpp"
#include "varn_revision/state/state.hpp"

namespace varn_revision::state {

inline constexpr std::string_view kAnchorCurrent = "anchor-current";
inline constexpr std::string_view kAnchorCurrentBranch = "anchor-current-branch";
inline constexpr std::string_view kAnchorStaged = "anchor-staged";

// BLAKE3 of "wyv", the item name and the instance id as 32 lower-case hex
// digits; kind 0.
MutableItemKey instance_item_key(std::string_view item, const Id16& instance);
// The same for "instance-metadata"; kind 6.
MutableItemKey instance_metadata_key(const Id16& instance);

// The first 16 bytes of the `instance` file; a shorter file fails with
// "failed to fill whole buffer".
std::expected<Id16, varn_base::IoError> read_instance_id(const std::filesystem::path& path);
// The first 48 bytes of a legacy anchor file (`current`, `staged`); a
// shorter file fails with "failed to fill whole buffer".
std::expected<std::array<uint8_t, 48>, varn_base::IoError> read_legacy_anchor(const std::filesystem::path& path);

struct CurrentAnchor {
    varn_base::Hash signature;
    Id16 branch{};
};
struct AnchorLoads {
    std::function<std::expected<CurrentAnchor, AnchorError>()> current;
    // None when the working copy has no staged anchor.
    std::function<std::expected<std::optional<varn_base::Hash>, AnchorError>()> staged;
};

struct AnchoredStates {
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;  // null: no separate staged state
    Id16 branch{};
};

namespace instance {

// A working copy's anchors are its items in the repository's mutable store
// (partition: the repository id; scope: the context's instance id) and, for
// working copies from older clients, the files `current` and `staged` in
// its engine folder.

// The current anchor and its branch. An item that is absent, all zero or
// cannot be read counts as absent. With "anchor-current-branch" present the
// anchor is "anchor-current" (all zero when absent); otherwise both come
// from the legacy file `current` ("anchor branch is missing" when it cannot
// be read).
varn_base::Task<std::expected<CurrentAnchor, AnchorError>> load_current_anchor(repository::ContextHandle context);
// The staged anchor: "anchor-staged", else a non-zero anchor in the legacy
// file `staged`, else none.
varn_base::Task<std::expected<std::optional<varn_base::Hash>, AnchorError>> load_staged_anchor(
    repository::ContextHandle context);

// The stores need write access (`WriteRequired`, the store untouched).
varn_base::Task<std::expected<void, AnchorError>> store_current_anchor(repository::ContextHandle context,
                                                                       varn_base::Hash anchor);
// The branch id followed by 16 zero bytes.
varn_base::Task<std::expected<void, AnchorError>> store_current_anchor_branch(repository::ContextHandle context,
                                                                              Id16 branch);
varn_base::Task<std::expected<void, AnchorError>> store_staged_anchor(repository::ContextHandle context,
                                                                      varn_base::Hash anchor);
// Stores the all-zero staged anchor.
varn_base::Task<std::expected<void, AnchorError>> clear_staged_anchor(repository::ContextHandle context);

}  // namespace instance

// `State::deserialize_anchor` with the anchors of `anchors`; the states are
// read on the blocking pool.
varn_base::Task<std::expected<AnchoredStates, EngineError>> load_anchored_states(ContentReader reader,
                                                                                 repository::ContextHandle context);
}  // namespace varn_revision::state
