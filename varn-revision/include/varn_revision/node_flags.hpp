#pragma once
// The two 16-bit flag sets of tree nodes and changes, their text forms, and
// the change record a comparison of two revision states reports.
//
// Text form: "0x0" for 0; otherwise the names of the table, in table order,
// that are wholly set and add at least one bit not yet named, joined by
// " | ", then any remaining bits as "0x<hex>".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn_revision/util/path.hpp"

namespace varn_revision {

struct NodeFlags {
    uint16_t bits = 0;

    static constexpr uint16_t NoFlags = 0x0000;
    static constexpr uint16_t File = 0x0001;
    static constexpr uint16_t Link = 0x0002;
    static constexpr uint16_t ExternalNameDeprecated = 0x0004;
    static constexpr uint16_t Dirty = 0x0008;
    static constexpr uint16_t Staged = 0x0010;
    static constexpr uint16_t StagedModify = 0x0030;
    static constexpr uint16_t StagedAdd = 0x0050;
    static constexpr uint16_t StagedDelete = 0x0090;
    static constexpr uint16_t StagedMove = 0x0110;
    static constexpr uint16_t StagedCopy = 0x0210;
    static constexpr uint16_t StagedMerge = 0x0410;
    static constexpr uint16_t StagedMergeConflict = 0x0C10;
    static constexpr uint16_t StagedMergeResolved = 0x1C10;
    static constexpr uint16_t StagedMergeMine = 0x2410;
    static constexpr uint16_t StagedMergeTheirs = 0x4410;
    static constexpr uint16_t StagedBits = 0x7FF0;
    static constexpr uint16_t StagedMergeBits = 0x7C10;
    static constexpr uint16_t ActionBits = 0x03E0;
    static constexpr uint16_t MergeBits = 0x7C00;
    static constexpr uint16_t DirtyModify = 0x0028;
    static constexpr uint16_t DirtyAdd = 0x0048;
    static constexpr uint16_t DirtyDelete = 0x0088;
    static constexpr uint16_t DirtyMove = 0x0108;
    static constexpr uint16_t DirtyCopy = 0x0208;
    static constexpr uint16_t DirtyBits = 0x03E8;
    static constexpr uint16_t Discarded = 0x8000;

    bool contains(uint16_t flags) const noexcept { return (bits & flags) == flags; }
    friend bool operator==(NodeFlags, NodeFlags) = default;

    std::string to_string() const;     // the text form
    std::string debug_string() const;  // "NodeFlags(<text form>)"
};

// The flags of a `NodeChange`.
struct ChangeFlags {
    uint16_t bits = 0;

    static constexpr uint16_t None = 0x0000;
    static constexpr uint16_t Modify = 0x0001;
    static constexpr uint16_t Merge = 0x0002;
    static constexpr uint16_t Conflict = 0x0006;
    static constexpr uint16_t ConflictResolved = 0x000E;
    static constexpr uint16_t ConflictAutomerged = 0x0016;
    static constexpr uint16_t ConflictMine = 0x0026;
    static constexpr uint16_t ConflictTheirs = 0x0046;
    static constexpr uint16_t Staged = 0x0080;
    static constexpr uint16_t Dirty = 0x0100;

    friend bool operator==(ChangeFlags, ChangeFlags) = default;
    std::string to_string() const;
    std::string debug_string() const;  // "Flags(<text form>)"
};

enum class ChangeAction : uint16_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

// One change between two revision states. `Node` is the state's shared node
// handle (the state tree supplies it); copies share it and the paths' texts.
template <class Node>
struct NodeChange {
    ChangeAction action = ChangeAction::Keep;
    ChangeFlags flags;
    Node from{};
    Node to{};
    util::RepoPath path;
    std::optional<util::RepoPath> from_path;
};

// The deletions of a list of changes, in input order.
template <class Node>
std::vector<NodeChange<Node>> select_deletions(const std::vector<NodeChange<Node>>& changes) {
    std::vector<NodeChange<Node>> out;
    for (const auto& c : changes)
        if (c.action == ChangeAction::Delete) out.push_back(c);
    return out;
}

}  // namespace varn_revision
