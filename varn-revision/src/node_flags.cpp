#include "varn_revision/node_flags.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace varn_revision {
namespace {

using Named = std::pair<std::string_view, uint16_t>;

constexpr Named kNodeNames[] = {
    {"NoFlags", NodeFlags::NoFlags},
    {"File", NodeFlags::File},
    {"Link", NodeFlags::Link},
    {"ExternalNameDeprecated", NodeFlags::ExternalNameDeprecated},
    {"Dirty", NodeFlags::Dirty},
    {"Staged", NodeFlags::Staged},
    {"StagedModify", NodeFlags::StagedModify},
    {"StagedAdd", NodeFlags::StagedAdd},
    {"StagedDelete", NodeFlags::StagedDelete},
    {"StagedMove", NodeFlags::StagedMove},
    {"StagedCopy", NodeFlags::StagedCopy},
    {"StagedMerge", NodeFlags::StagedMerge},
    {"StagedMergeConflict", NodeFlags::StagedMergeConflict},
    {"StagedMergeResolved", NodeFlags::StagedMergeResolved},
    {"StagedMergeMine", NodeFlags::StagedMergeMine},
    {"StagedMergeTheirs", NodeFlags::StagedMergeTheirs},
    {"StagedBits", NodeFlags::StagedBits},
    {"StagedMergeBits", NodeFlags::StagedMergeBits},
    {"ActionBits", NodeFlags::ActionBits},
    {"MergeBits", NodeFlags::MergeBits},
    {"DirtyModify", NodeFlags::DirtyModify},
    {"DirtyAdd", NodeFlags::DirtyAdd},
    {"DirtyDelete", NodeFlags::DirtyDelete},
    {"DirtyMove", NodeFlags::DirtyMove},
    {"DirtyCopy", NodeFlags::DirtyCopy},
    {"DirtyBits", NodeFlags::DirtyBits},
    {"Discarded", NodeFlags::Discarded},
};

constexpr Named kChangeNames[] = {
    {"None", ChangeFlags::None},
    {"Modify", ChangeFlags::Modify},
    {"Merge", ChangeFlags::Merge},
    {"Conflict", ChangeFlags::Conflict},
    {"ConflictResolved", ChangeFlags::ConflictResolved},
    {"ConflictAutomerged", ChangeFlags::ConflictAutomerged},
    {"ConflictMine", ChangeFlags::ConflictMine},
    {"ConflictTheirs", ChangeFlags::ConflictTheirs},
    {"Staged", ChangeFlags::Staged},
    {"Dirty", ChangeFlags::Dirty},
};

template <size_t N>
std::string text_form(uint16_t v, const Named (&names)[N]) {
    if (v == 0) return "0x0";
    std::string out;
    uint16_t remaining = v;
    for (const auto& [name, n] : names) {
        if (remaining == 0) break;
        if (n == 0 || (v & n) != n || (n & remaining) == 0) continue;
        if (!out.empty()) out.append(" | ");
        out.append(name);
        remaining = static_cast<uint16_t>(remaining & ~n);
    }
    if (remaining != 0) {
        if (!out.empty()) out.append(" | ");
        out.append(fmt::format("0x{:x}", remaining));
    }
    return out;
}

}  // namespace

std::string NodeFlags::to_string() const { return text_form(bits, kNodeNames); }
std::string NodeFlags::debug_string() const { return "NodeFlags(" + to_string() + ")"; }
std::string ChangeFlags::to_string() const { return text_form(bits, kChangeNames); }
std::string ChangeFlags::debug_string() const { return "Flags(" + to_string() + ")"; }

}  // namespace varn_revision
