#pragma once
// The comparison of two revision states at and below a start path, one
// directory level at a time.
//
// A level reads its two start nodes and lists their children (two blocking
// jobs side by side, each sorted by name hash), then walks the two lists in
// one merge pass: children pair by the hash of their lower-cased name, and
// every difference is reported to the sink with the same walk that reports
// a one-sided subtree (`SinkWalk`). A pair of directories, or a link with
// linked changes, whose content differs is compared below itself by a task
// of its own (`diff_subtree`), so independent subtrees run side by side; the
// level ends only after every such task has ended.
//
// The sink is either a list (collect mode: each level fills its own, and a
// parent appends a finished child's list to its own) or a sender of a
// bounded channel (channel mode: every level sends through a sender of its
// own; a full channel holds the producers back). State reads run as
// blocking jobs; entries are sent on the task, so no worker and no blocking
// thread ever waits on a full channel.
//
// Bounds: at most `kRecursionLimit` recursion tasks of one walk in flight
// (the walk then waits for one and takes its entries), and at most
// `kDepthLimit` levels below the start ("Diff depth limit exceeded"), which
// a damaged tree whose directory lies below itself would otherwise pass.
// Dropping a diff aborts every recursion task it started; a blocking job
// already running ends by itself.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "varn_base/task.hpp"
#include "varn_revision/state/walk.hpp"

namespace varn_revision::state::diff {

inline constexpr size_t kEntryChannelCapacity = 256;
inline constexpr size_t kRecursionLimit = 64;
inline constexpr uint32_t kDepthLimit = 4096;
// Entries one blocking job of a subtree walk reports before the task sends
// them on.
inline constexpr size_t kWalkBatch = 256;

// Filter masks: bit 0x1 consults the ignore set, 0x2 the view set.
inline constexpr uint16_t kFilterAll = 0x3;
inline constexpr uint16_t kFilterView = 0x2;

// The old and the new side's repository path of one level.
struct PathPair {
    util::RepoPath old_path;
    util::RepoPath new_path;
};

// The whole diff of `old_side` and `new_side` (both on their start node, or
// on no node) at `start`: the start path is checked against the new side's
// filter first ("Excluded by filter: {}" at debug level, nothing reported).
// On success every entry has reached `sink`, which must outlive the task.
varn_base::Task<std::expected<void, EngineError>> diff_states(StateCursor old_side, StateCursor new_side,
                                                              util::RepoPath start, ChangeSink& sink,
                                                              uint16_t filter_mask);

// One level below the start, run as a task of its own: the sink belongs to
// it and comes back on success (holding, in collect mode, every entry at
// and below the level); `depth` counts the levels above it.
varn_base::Task<std::expected<ChangeSink, EngineError>> diff_subtree(ChangeSink sink, StateCursor old_side,
                                                                     StateCursor new_side, PathPair paths,
                                                                     uint16_t filter_mask, uint32_t depth);

// A channel of diff entries with the capacity every diff stream uses.
inline std::pair<ChangeSender, ChangeReceiver> entry_channel() {
    return varn_base::sync::mpsc::channel<StateChange>(kEntryChannelCapacity);
}

}  // namespace varn_revision::state::diff
