#pragma once
// The scan's walk of one directory and the changes it makes: disk entries
// paired with the children of the directory's target and base positions by
// their case-insensitive name key, each pair classified and recorded (with
// `add_new`: marked, and new files and directories given nodes), target
// children gone from disk reported (their subtrees walked), and one scan
// pass started per subdirectory to descend into.
//
// This folder owns what a scan writes into a target state; the state tree's
// own operations (allocation, marks, discards) stay in state/.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "varn_revision/state/scan_step.hpp"

namespace varn_revision::stage {

using state::ChangeSink;
using state::DiskEntry;
using state::RepositoryHandle;
using state::ScanCounters;
using state::ScanRecord;
using state::ScanStepData;
using state::StateHandle;

// How a disk entry stands against its target node.
enum class EntryChange : uint8_t { Unchanged = 0, Modified = 1, New = 2, ChangedToFile = 3, ChangedFromFile = 4 };

// What is known of an entry's place in the target state.
struct EntryTarget {
    std::optional<node::Node> node;  // the target node's record, taken before any change
    std::optional<uint32_t> parent;  // the parent directory's id; none: found by path
    RepositoryHandle repository;
    StateHandle state;
    uint32_t id = node::INVALID;
    uint8_t add_new = 0;
};

// Classifies a regular file or directory `entry` at `path` (the disk's
// spelling) against its target node; a file pair asks the working tree's
// content check (with the recorded time distrusted when the base node is
// missing or holds other content). None when the file vanished or stopped
// being a regular file before it could be read: the entry is absent.
varn_base::Task<std::expected<std::optional<EntryChange>, EngineError>> classify_file_entry(
    const ScanRecord& record, std::optional<node::Node> target, std::optional<node::Node> base, DiskEntry entry,
    util::RepoPath path);

// Applies one classified entry: with `add_new` a new file gets a node (found
// or created under the creation lock, so overlapping scans create it once),
// a modified one its mark, an unchanged one loses a stale mark; the change
// is recorded in `sink` and counted (0 added, 2 unchanged, 3 modified or
// moved). `rename_source` is the node's path when only the letter case of
// its name differs on disk.
std::expected<void, EngineError> nested_add(EntryChange change, const util::RepoPath& path, bool is_directory,
                                            const EntryTarget& target, ChangeSink& sink, ScanCounters& counters,
                                            uint16_t filter_mask, const std::optional<util::RepoPath>& rename_source);

// Reports the subtree of the target node `id` (its record, its path) as gone
// from disk: every leaf, and every directory once, before what is below it
// and only when something below it (or it, being empty) is reported; with
// `add_new` each reported node is marked deleted. Children a filter set
// excludes are skipped. Runs on an explicit stack. True when anything was
// reported.
std::expected<bool, EngineError> walk_removed_subtree(const StateHandle& state, const RepositoryHandle& repository,
                                                      const node::Node& node, const util::RepoPath& path,
                                                      ChangeSink& sink, uint32_t id, uint16_t filter_mask,
                                                      uint8_t add_new);

// The walk of one directory: `listing` (the directory on disk, listing
// order) against the step's target and base children.
varn_base::Task<std::expected<void, EngineError>> scan_add_directory(const ScanRecord& record, ScanStepData& data,
                                                                     std::vector<DiskEntry> listing);

}  // namespace varn_revision::stage
