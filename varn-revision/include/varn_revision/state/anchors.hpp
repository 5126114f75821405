#pragma once
// How a working copy names the states it works on: the keys of its
// per-instance mutable-store items (anchors, instance metadata), the
// instance id file, legacy anchor files, and the step that turns the
// anchors into loaded states.
//
// The anchor loads themselves belong to the repository layer; until it
// exists they are passed in (`AnchorLoads`).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "varn_base/io_error.hpp"
#include "varn_revision/keys.hpp"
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
    std::function<std::expected<CurrentAnchor, EngineError>()> current;
    // None when the working copy has no staged anchor.
    std::function<std::expected<std::optional<varn_base::Hash>, EngineError>()> staged;
};

struct AnchoredStates {
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;  // null: no separate staged state
    Id16 branch{};
};
}  // namespace varn_revision::state
