#pragma once
// The revision-state half of the working-tree scan: one directory step
// (list the directory's children in the target and base states, let the
// directory comparison read the disk and classify, wait for the
// subdirectory tasks it spawned, then discard what vanished), the entry
// listing, the classification of one disk entry, directory creation along a
// path, the added/deleted reports, and the delta calculation that places the
// scan in both states (following links) and hands over to the per-path scan.
//
// The disk side belongs to the scan itself: the directory comparison, the
// per-path scan and the working-file check are passed in (`ScanServices`,
// `WorkingFileCheck`).
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_revision/fs_steps.hpp"
#include "varn_revision/state/fan_out.hpp"
#include "varn_revision/state/compare.hpp"

namespace varn_revision::state {

// Where the scan stands in one state: a directory (or `node::INVALID` when
// the state has none there).
struct ScanPosition {
    RepositoryHandle repository;
    StateHandle state;
    util::RepoPath path;
    uint32_t node = node::INVALID;
};

using LinkPaths = std::shared_ptr<const std::vector<std::string>>;

// The argument record of one per-path scan and of its directory step.
struct ScanRecord {
    ScanPosition target;  // the state the scan may change
    ScanPosition base;    // the state changes are judged against
    util::RepoPath working_path;   // the directory relative to the working tree
    std::shared_ptr<const void> caller;  // carried through every step unread
    LinkPaths link_paths;
    uint16_t filter_mask = 0;  // bit 0x1 the first filter set, 0x2 the second
    uint8_t apply = 0;         // 1: vanished target nodes are discarded
};

// Four counters shared by a step's reports; the first counts added nodes.
struct ScanCounters {
    std::array<std::atomic<uint64_t>, 4> values{};
    std::atomic<uint64_t>& added() noexcept { return values[0]; }
    std::array<uint64_t, 4> snapshot() const noexcept {
        return {values[0].load(), values[1].load(), values[2].load(), values[3].load()};
    }
};

struct ScanResult {
    std::vector<StateChange> changes;
    std::array<uint64_t, 4> counters{};
};
using ScanOutcome = std::expected<ScanResult, EngineError>;

// The children a scan position holds, as (name hash, id) pairs, with the
// repository and state those ids belong to.
using ScanEntryList = ResolvedChildren;

// The two kinds of subdirectory task: the first starts the subdirectory's
// scan with a new, empty link path list; the second passes on the list
// given to it.
enum class SubdirectoryTask : uint8_t { FreshLinks, CapturedLinks };

struct ScanServices;

// What a step lends its directory comparison.
class ScanStepData {
public:
    ScanStepData(ScanEntryList target, ScanEntryList base, std::shared_ptr<const ScanServices> services);
    ScanStepData(const ScanStepData&) = delete;
    ScanStepData& operator=(const ScanStepData&) = delete;

    // Both sorted by name hash (stable).
    const ScanEntryList& target_entries() const noexcept { return target_; }
    const ScanEntryList& base_entries() const noexcept { return base_; }
    // The first target entry with `name_hash` (bisection), marked matched;
    // none when there is no such entry.
    std::optional<ChildEntry> match_target(uint64_t name_hash);
    std::optional<ChildEntry> find_base(uint64_t name_hash) const;
    // Target entries no disk entry matched, in name-hash order.
    std::vector<ChildEntry> unmatched_targets() const;

    ChangeSink& sink() noexcept { return sink_; }
    const std::shared_ptr<ScanCounters>& counters() const noexcept { return counters_; }
    // Target nodes to discard once the step's tasks have finished.
    void discard_later(uint32_t node) { discard_.push_back(node); }

    // Starts the scan of a subdirectory as a task of this step. At most
    // `kChildTaskLimit` run at once: beyond that the call first waits for one
    // to finish (its failure is kept for the step).
    Task<void> spawn_subdirectory(ScanRecord record, SubdirectoryTask kind);

private:
    friend Task<ScanOutcome> scan_step(ScanRecord record, std::shared_ptr<const ScanServices> services);
    static std::optional<size_t> lower_bound(const std::vector<ChildEntry>& entries, uint64_t name_hash);
    void keep_failure(EngineError e);

    ScanEntryList target_;
    ScanEntryList base_;
    std::vector<uint8_t> matched_;
    std::vector<StateChange> changes_;
    ChangeSink sink_;
    std::shared_ptr<ScanCounters> counters_;
    std::vector<uint32_t> discard_;
    TaskSet<ScanResult> tasks_;
    std::optional<EngineError> task_failure_;
    std::shared_ptr<const ScanServices> services_;
};

// The parts of the scan that read the disk.
struct ScanServices {
    // Reads the record's directory on disk, classifies and reports each entry
    // through the step's sink, spawns subdirectory scans and lists vanished
    // target nodes for discarding.
    std::function<Task<std::expected<void, EngineError>>(const ScanRecord&, ScanStepData&)> compare_directory;
    // The per-path scan: a directory step for a directory, the file checks
    // for a file.
    std::function<Task<ScanOutcome>(ScanRecord)> scan_path;
};

// One directory step: listings, comparison, joins, discards. The
// comparison's failure wins over the tasks' (the first to finish); both are
// reported only after every task has ended.
Task<ScanOutcome> scan_step(ScanRecord record, std::shared_ptr<const ScanServices> services);

// The body of a subdirectory task: the per-path scan of `record`, with the
// link path list the task kind gives.
Task<ScanOutcome> scan_subdirectory_task(ScanRecord record, SubdirectoryTask kind,
                                         std::shared_ptr<const ScanServices> services);

// The children of a position: none for `node::INVALID`, the node itself for
// a file or link, else its children without those staged for deletion,
// links followed.
std::expected<ScanEntryList, EngineError> scan_entries(const ScanPosition& position);

enum class EntryStatus : uint8_t {
    Unchanged = 0,
    Modified = 1,
    Untracked = 2,
    FileReplacesDirectory = 3,
    DirectoryReplacesFile = 4,
};

// Whether a working file differs from its node: the repository, the node,
// the path, the file's last-write time (ms since the epoch), its size and
// whether to ignore the recorded modification time.
using WorkingFileCheck = std::function<std::expected<bool, EngineError>(
    const RepositoryHandle&, const node::Node&, const util::RepoPath&, uint64_t, uint64_t, bool)>;

// Milliseconds since the Unix epoch of a last-write time; 0 before it.
uint64_t modified_ms(const timespec& t) noexcept;

// How one disk entry stands against its node in the target state (and the
// base state's node of the same path, when there is one).
std::expected<EntryStatus, EngineError> classify_entry(const std::optional<node::Node>& target,
                                                       const std::optional<node::Node>& base,
                                                       const FsMetadata& disk, const RepositoryHandle& repository,
                                                       const util::RepoPath& path, const WorkingFileCheck& check);

// The node of the last directory along `path` ('/'-separated, empty
// components dropped), creating missing directories marked added. Two
// callers creating the same directory at once get one node.
std::expected<uint32_t, EngineError> ensure_directory_path(const StateHandle& state,
                                                           const RepositoryHandle& repository, std::string_view path);

// Reports a node the scan has just added, marking it added (with its
// ancestors dirty) when it is not yet; counts it after a successful send.
std::expected<void, EngineError> report_added_entry(const RepositoryHandle& repository, const StateHandle& state,
                                                    const util::RepoPath& path, ChangeSink& sink,
                                                    std::atomic<uint64_t>& added, uint32_t node);
// The same with the node's whole subtree; a node already moved is not
// reported.
std::expected<void, EngineError> report_added_node(const RepositoryHandle& repository, const StateHandle& state,
                                                   const util::RepoPath& path, ChangeSink& sink,
                                                   std::atomic<uint64_t>& added, uint32_t node,
                                                   const node::Node& record, uint16_t filter_mask);
// Reports one node as deleted (no flags changed).
std::expected<void, EngineError> report_deleted_node(const RepositoryHandle& repository, const StateHandle& state,
                                                     uint32_t node, const util::RepoPath& path, ChangeSink& sink);
// Reports each (node, path) of `removed` as deleted, first marking it
// deleted when `apply` is set; the list is taken over. Stops at the first
// failure (what was marked and sent stays).
std::expected<void, EngineError> report_deleted_entries(std::vector<std::pair<uint32_t, util::RepoPath>>&& removed,
                                                        uint8_t apply, const RepositoryHandle& repository,
                                                        const StateHandle& state, ChangeSink& sink);

// The repository paths of a state's link nodes, in link-list order. The
// list is read without taking it, so unsaved link edits stay.
std::expected<std::vector<std::string>, EngineError> link_paths(const RepositoryHandle& repository,
                                                                const StateHandle& state);

// Compares the working tree (or `path` of it) with `first` (the target) and
// `second` (the base): places both scan positions, inside linked
// repositories where the path leads there, and runs the per-path scan. A
// path the first repository's filter excludes gives an empty result.
Task<ScanOutcome> working_tree_deltas(StateSide first, StateSide second, std::optional<util::RepoPath> path,
                                      std::shared_ptr<const void> caller, uint16_t filter_mask, uint8_t apply,
                                      std::shared_ptr<const ScanServices> services);

}  // namespace varn_revision::state
