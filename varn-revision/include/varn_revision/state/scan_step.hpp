#pragma once
// The working-tree scan: one path of the working tree (a file, a missing
// path, or a directory with everything below it) compared with a target and
// a base revision state. A directory is one step: its listing on disk, the
// children of its position in both states, the walk that pairs them
// (stage/scan_add.hpp), its subdirectory tasks, then the discard of what
// vanished. With `add_new` the scan also writes into the target state.
//
// Nothing below the working-tree root is ever followed: entries are judged
// by lstat, a symbolic link, FIFO, socket or device is absent, directories
// are opened beneath the root without following a link, and working files
// are opened O_NOFOLLOW | O_NONBLOCK and read only when regular.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/fs/beneath.hpp"
#include "varn_base/sync.hpp"
#include "varn_revision/fs_steps.hpp"
#include "varn_revision/state/fan_out.hpp"
#include "varn_revision/state/compare.hpp"
#include "varn_revision/state/working_file.hpp"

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

// A directory path at which a directory found new on disk is scanned against
// a linked repository's state (a link mount) instead of being added.
struct LinkMount {
    std::string path;
    RepositoryHandle repository;
    StateHandle state;
    uint32_t node = node::INVALID;
};
using LinkMounts = std::shared_ptr<const std::vector<LinkMount>>;

// The disk side of a scan, shared by all its steps.
struct WorkingTree {
    using FileCheckFn = std::function<Task<std::expected<FileCheck, EngineError>>(
        WorkingFileRepositoryHandle, node::Node, util::RepoPath, uint64_t, uint64_t, bool)>;
    // The working tree's root, held open; every access resolves beneath it.
    std::shared_ptr<const varn_base::fs::BeneathRoot> root;
    // The content check's repository (stores, file-time records, clock).
    WorkingFileRepositoryHandle files;
    // The content check: `check_working_file` unless a test puts its own.
    FileCheckFn check;
    // Working files open at once across the whole scan.
    std::shared_ptr<varn_base::sync::Semaphore> file_permits;
};
using WorkingTreeHandle = std::shared_ptr<const WorkingTree>;

// The disk side of `files`' working tree: its root opened (none when the
// repository has no working tree or the root cannot be opened: the scan
// then fails with "repository context has no working-tree path"), the soft
// open-file limit raised to the hard one (once per process) and file
// permits of min(10,000, soft limit - 256).
std::shared_ptr<WorkingTree> open_working_tree(WorkingFileRepositoryHandle files);

// The argument record of one scan pass.
struct ScanRecord {
    ScanPosition target;  // the state the scan may change
    ScanPosition base;    // the state changes are judged against
    util::RepoPath working_path;  // the entry as the working tree spells it
    WorkingTreeHandle tree;
    LinkMounts links;
    LinkPaths skip_paths;       // new directories at these paths are left alone
    uint16_t filter_mask = 0;   // bit 0x1 the first filter set, 0x2 the second
    uint8_t add_new = 0;        // 1: the scan writes into the target state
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

// One entry of a directory on disk: only regular files and directories are
// ever listed.
struct DiskEntry {
    std::string name;
    uint64_t name_key = 0;  // node_name_hash of the name
    bool directory = false;
    uint64_t size = 0;
    timespec modified{};
};

// What is at a working-tree path.
struct EntryStat {
    enum class Kind : uint8_t { Missing, File, Directory };
    Kind kind = Kind::Missing;
    DiskEntry entry;                 // File: the path's own entry
    std::vector<DiskEntry> entries;  // Directory: its listing, in listing order
};

// Reads `rel` beneath the root without following anything: a missing entry,
// one reached through a link, and anything but a regular file or a directory
// is `Missing`. Any other failure to read the entry, the directory or a
// child's metadata (no permission, no descriptors, an I/O fault) fails with
// the path: an unreadable folder is never taken for a deleted one. A directory is listed; children that are neither regular
// files nor directories, vanish while listed, or carry a name that is not
// UTF-8 or holds a backslash are left out (the last with the warning
// "Skipping working-tree entry with invalid name: {}"). Blocking.
std::expected<EntryStat, EngineError> scan_directory(const varn_base::fs::BeneathRoot& root, std::string_view rel);

// Test seam: a hook that may fail one call of `scan_directory` with an errno
// (0 lets the call run), to show how read failures that the test user could
// not cause (root passes every permission check) are handled.
enum class ScanCall : uint8_t { Stat, OpenDirectory, ReadDirectory, StatChild };
using ScanFaultHook = int (*)(std::string_view rel, ScanCall call);
void set_scan_fault_hook(ScanFaultHook hook);

// Why a subdirectory is scanned: a link node over a disk directory, an
// existing directory, a new directory at a link mount, a new directory.
enum class SubdirectoryTask : uint8_t { Link, ExistingDirectory, LinkMount, NewDirectory };

// What a step lends its directory walk.
class ScanStepData {
public:
    ScanStepData(ScanEntryList target, ScanEntryList base);
    ScanStepData(const ScanStepData&) = delete;
    ScanStepData& operator=(const ScanStepData&) = delete;

    // Both sorted by name hash (stable).
    const ScanEntryList& target_entries() const noexcept { return target_; }
    const ScanEntryList& base_entries() const noexcept { return base_; }
    // The first target entry with `name_hash` (bisection), marked matched;
    // none when there is no such entry.
    std::optional<ChildEntry> match_target(uint64_t name_hash);
    // The last target entry with `name_hash` (the one a disk entry pairs
    // with when a damaged state holds several), marked matched.
    std::optional<ChildEntry> match_target_last(uint64_t name_hash);
    // The target entry `name_hash` pairs with, not marked.
    std::optional<ChildEntry> peek_target_last(uint64_t name_hash) const;
    // Takes back a match (the disk entry vanished before it was read).
    void unmatch_target(uint32_t node);
    std::optional<ChildEntry> find_base(uint64_t name_hash) const;
    // Target entries no disk entry matched, in name-hash order.
    std::vector<ChildEntry> unmatched_targets() const;

    ChangeSink& sink() noexcept { return sink_; }
    const std::shared_ptr<ScanCounters>& counters() const noexcept { return counters_; }
    // Target nodes to discard once the step's tasks have finished.
    void discard_later(uint32_t node) { discard_.push_back(node); }

    // Starts the scan pass of a subdirectory as a task of this step. At most
    // `kChildTaskLimit` run at once: beyond that the call first waits for one
    // to finish and merges its result (a failure is kept for the step).
    Task<void> spawn_subdirectory(ScanRecord record);
    // Waits for every task, merging results in finishing order; the first
    // failure is kept.
    Task<void> drain();
    const std::optional<EngineError>& task_failure() const noexcept { return task_failure_; }

private:
    friend Task<ScanOutcome> scan_step(ScanRecord record, std::vector<DiskEntry> listing);
    static std::optional<size_t> lower_bound(const std::vector<ChildEntry>& entries, uint64_t name_hash);
    static std::optional<size_t> last_of(const std::vector<ChildEntry>& entries, uint64_t name_hash);
    void keep_failure(EngineError e);
    void merge(ScanResult&& result);

    ScanEntryList target_;
    ScanEntryList base_;
    std::vector<uint8_t> matched_;
    std::vector<StateChange> changes_;
    ChangeSink sink_;
    std::shared_ptr<ScanCounters> counters_;
    std::vector<uint32_t> discard_;
    TaskSet<ScanResult> tasks_;
    std::optional<EngineError> task_failure_;
};

// The scan pass over `record`: the entry at its working path on disk
// (missing, a file, or a directory step). Fails with "repository context
// has no working-tree path" before touching the disk when the tree has no
// root.
Task<ScanOutcome> scan_path(ScanRecord record);

// One directory step over `listing`: child listings of both positions, the
// walk, the tasks' joins and merges, the discards. The walk's failure wins
// over the tasks' (the first to finish); both are reported only after every
// task has ended.
Task<ScanOutcome> scan_step(ScanRecord record, std::vector<DiskEntry> listing);

// The body of a subdirectory task (the scan pass, boxed by the coroutine
// frame).
Task<ScanOutcome> scan_subdirectory_task(ScanRecord record);

// The children of a position: none for `node::INVALID`, the node itself for
// a file or link, else its children without those staged for deletion,
// links followed.
std::expected<ScanEntryList, EngineError> scan_entries(const ScanPosition& position);

// Milliseconds since the Unix epoch of a last-write time; 0 before it.
uint64_t modified_ms(const timespec& t) noexcept;

// Node creation is a lookup followed by an allocation; every scan that
// creates nodes in one state takes this lock around both, so a path is
// created once however many scans meet it.
std::mutex& creation_lock(const State* state);

// The node of the last directory along `path` ('/'-separated, empty
// components dropped), creating missing directories marked added. Two
// callers creating the same directory at once get one node. A component
// that names a file or a link fails (`InvalidPath`) instead of getting a
// directory below it.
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

// The record `working_tree_deltas` scans with: both positions placed, the
// second state's link paths as the skip paths; none when the first
// repository's filter excludes `path`.
std::expected<std::optional<ScanRecord>, EngineError> place_scan(const StateSide& first, const StateSide& second,
                                                                 const std::optional<util::RepoPath>& path,
                                                                 WorkingTreeHandle tree, LinkMounts links,
                                                                 uint16_t filter_mask, uint8_t add_new);

// Compares the working tree (or `path` of it) with `first` (the target) and
// `second` (the base): places both scan positions, inside linked
// repositories where the path leads there, and runs the scan pass. A path
// the first repository's filter excludes gives an empty result.
Task<ScanOutcome> working_tree_deltas(StateSide first, StateSide second, std::optional<util::RepoPath> path,
                                      WorkingTreeHandle tree, LinkMounts links, uint16_t filter_mask,
                                      uint8_t add_new);

}  // namespace varn_revision::state
