#pragma once
// The in-memory revision state: the header under its lock, and the pieces
// below it read on first use through the content seam and kept: the tree
// record, node blocks (held weakly, with a cache of the 5000 most recently
// loaded and the list of modified blocks), file metadata blocks (held
// weakly), the block lists, the legacy name table and the link list.
//
// Every operation runs synchronously; `state_tasks.hpp` gives the loads and
// `serialize` as tasks that run them on the blocking pool. A load of a stored
// node block reads its file metadata block ahead on a second thread, and
// `serialize` writes blocks from several threads: the content seam must
// take calls from several threads at once. The locks are short: the header
// lock and the tree lock guard copies and installs only and are never held
// across a store read; the load locks (node block list, file metadata block
// list, legacy name table) are held across the read they protect so that
// each loads once. Lock order: tree lock, then a block's lock; the header
// lock is never taken while either is held.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_revision/node_flags.hpp"
#include "varn_revision/state/child_index.hpp"
#include "varn_revision/state/links.hpp"
#include "varn_revision/state/node_block.hpp"
#include "varn_revision/state/state_header.hpp"
#include "varn_revision/state/store_reads.hpp"
#include "varn_revision/state/tree_record.hpp"

namespace varn_revision::state {

struct StateRepository;
// A repository handle (tree.hpp).
using RepositoryHandle = std::shared_ptr<const StateRepository>;
class State;
using StateHandle = std::shared_ptr<State>;
struct NodeRef;
class NodeEntries;
class ChildCursor;
struct ResolvedChildren;
struct StateCursor;
class ChangeSink;
struct WalkRequest;
struct DiscardCounts;
struct StateSide;
struct AnchorLoads;
struct AnchoredStates;
// One change between two states (walk.hpp).
using StateChange = NodeChange<StateCursor>;
// Called with each discarded node's id and flags (as read before discarding).
using DiscardHook = std::function<void(uint32_t node, uint16_t flags)>;
struct StateSummary {
    Id16 repository{};
    varn_base::Hash signature;
    uint64_t revision_number = 0;
    varn_base::Hash parent;
    varn_base::Hash other_parent;
    friend bool operator==(const StateSummary&, const StateSummary&) = default;
};

// One loaded node block with its name table, under the block's lock.
class NodeBlockHandle {
public:
    NodeBlockHandle(std::unique_ptr<node::NodeBlockData> data, std::optional<node::NameTable> names);

    // Access to the block for callers holding `lock()`.
    std::shared_mutex& lock() const noexcept { return mu_; }
    node::NodeBlockData& data() noexcept { return *data_; }
    const node::NodeBlockData& data() const noexcept { return *data_; }
    node::NameTable& names() noexcept { return names_; }
    const node::NameTable& names() const noexcept { return names_; }
    bool names_loaded() const noexcept { return names_loaded_.load(std::memory_order_acquire); }

    // A copy of a record (slot masked), taken under the read lock.
    node::Node get_node(size_t slot) const;
    // An owned copy of a node's name, taken under the read lock.
    std::expected<std::string, NodeNameError> node_name(size_t slot) const;
    // Installs a name table read from the store unless one is there already.
    void install_names(node::NameTable names);

private:
    mutable std::shared_mutex mu_;
    std::unique_ptr<node::NodeBlockData> data_;
    node::NameTable names_;
    std::atomic<bool> names_loaded_;
};

// One file metadata block under its lock.
class FileMetadataHandle {
public:
    explicit FileMetadataHandle(FileMetadataBlock block) : block_(std::move(block)) {}
    std::shared_mutex& lock() const noexcept { return mu_; }
    FileMetadataBlock& block() noexcept { return block_; }
    const FileMetadataBlock& block() const noexcept { return block_; }
    NodeFileMetadata get_entry(size_t slot) const;

private:
    mutable std::shared_mutex mu_;
    FileMetadataBlock block_;
};

class State {
public:
    static constexpr size_t kRecentBlocks = 5000;

    // A state that was never stored: all-zero header and signature.
    static std::shared_ptr<State> empty();
    // Reads the state record under `signature` (nothing else). A zero
    // signature gives the empty state without a read.
    static std::expected<std::shared_ptr<State>, EngineError> read_state_data(const ContentReader& reader,
                                                                              const varn_base::Hash& signature);

    // ---- header (header lock) ----
    StateHeader header() const;
    // Runs `change` on the header under the write lock.
    template <class F>
    auto with_header(F&& change) {
        std::unique_lock lk(header_mu_);
        return change(header_);
    }
    uint64_t revision_number() const { return header().revision_number(); }
    bool is_modified() const { return header().is_modified(); }
    void mark_modified();
    varn_base::Hash parent() const { return header().parent(); }
    varn_base::Hash other_parent() const { return header().other_parent(); }
    varn_base::Hash metadata_address() const { return header().metadata_address(); }
    varn_base::Hash link_merge_state_address() const { return header().link_merge_state_address(); }
    // Parent, then other parent, read together.
    std::array<uint8_t, 64> parents() const { return header().parents(); }
    // The merge-like operation flags (StateFlags).
    bool has_conflicts() const { return header().has_conflicts(); }
    bool is_merge() const { return header().is_merge(); }
    bool is_cherry_pick() const { return header().is_cherry_pick(); }
    bool is_merging() const { return header().is_merging(); }
    // Staging a cherry-pick or revert: MODIFIED is left as it is.
    void set_cherry_pick() {
        with_header([](StateHeader& hd) { hd.set_cherry_pick(); });
    }
    void set_revert() {
        with_header([](StateHeader& hd) { hd.set_revert(); });
    }
    // Realized conflicts of a merge, cherry-pick or revert (MODIFIED set).
    void set_merge_flags() {
        with_header([](StateHeader& hd) { hd.set_merge_flags(); });
    }
    void set_cherry_pick_flags() {
        with_header([](StateHeader& hd) { hd.set_cherry_pick_flags(); });
    }
    void set_revert_flags() {
        with_header([](StateHeader& hd) { hd.set_revert_flags(); });
    }
    // Commit: keeps only MODIFIED, without setting it.
    void clear_merge_flags() {
        with_header([](StateHeader& hd) { hd.clear_merge_flags(); });
    }
    // Setters: each sets MODIFIED (the revision number only when it changes).
    void set_parent(const varn_base::Hash& h) {
        with_header([&](StateHeader& hd) { hd.set_parent(h); });
    }
    void set_other_parent(const varn_base::Hash& h) {
        with_header([&](StateHeader& hd) { hd.set_other_parent(h); });
    }
    void set_metadata_address(const varn_base::Hash& h) {
        with_header([&](StateHeader& hd) { hd.set_metadata_address(h); });
    }
    void set_revision_number(uint64_t n) {
        with_header([&](StateHeader& hd) { hd.set_revision_number(n); });
    }
    void set_link_merge_state_address(const varn_base::Hash& h) {
        with_header([&](StateHeader& hd) { hd.set_link_merge_state_address(h); });
    }
    void clear_link_merge_state() {
        with_header([](StateHeader& hd) { hd.clear_link_merge_state(); });
    }

    // The revision metadata record the header names (none: every key
    // absent). A failed read or a bad header is "Failed to deserialize
    // metadata".
    std::expected<RevisionMetadata, EngineError> read_metadata(const metadata::ContentReader& reader) const;
    // The 16-byte "branch" of the revision metadata; all zero when the
    // record cannot be read, has no such key or a value of another length.
    Id16 metadata_branch(const metadata::ContentReader& reader) const;
    // The link merge state stored under `hash` (zero: an empty list).
    static std::expected<std::vector<LinkMergeEntry>, EngineError> read_link_merge_state(const ContentReader& reader,
                                                                                         const varn_base::Hash& hash);
    // What the revision queries report of a state.
    StateSummary summary(const Id16& repository) const;

    // ---- tree lock ----
    varn_base::Hash signature() const;
    // "State(<64 hex of the signature>)", for logs and debug dumps.
    std::string debug_string() const;
    bool update_name_hashes() const;

    std::expected<TreeRecord, EngineError> deserialize_tree(const ContentReader& reader);
    std::expected<std::shared_ptr<NodeBlockHandle>, EngineError> node_block(const ContentReader& reader, uint64_t n);
    // Block n when the tree lists it and it loads; null for every failure (an
    // unreadable tree, n at or past the block count, a block that fails).
    std::shared_ptr<NodeBlockHandle> try_node_block(const ContentReader& reader, uint64_t n);
    // What is in memory now, without any read: block n, file metadata block
    // n (null when not loaded) and the tree record (none before the first
    // `deserialize_tree`).
    std::shared_ptr<NodeBlockHandle> loaded_node_block(uint64_t n) const;
    std::shared_ptr<FileMetadataHandle> loaded_file_metadata_block(uint64_t n) const;
    std::optional<TreeRecord> loaded_tree() const;
    // `node_block` with the block's names read.
    std::expected<std::shared_ptr<NodeBlockHandle>, EngineError> name_table(const ContentReader& reader, uint64_t n);
    std::expected<std::shared_ptr<FileMetadataHandle>, EngineError> file_metadata_block(const ContentReader& reader,
                                                                                        uint64_t n);
    // The record of node `id`, whatever its flags say.
    std::expected<node::Node, EngineError> node(const ContentReader& reader, uint32_t id);
    std::expected<std::shared_ptr<const NameTable>, EngineError> legacy_name_table(const ContentReader& reader);

    std::expected<std::vector<uint8_t>, EngineError> read_delta_block(const ContentReader& reader);
    // Records a commit's delta block in the tree ("Tree not loaded" without
    // one); the header's MODIFIED is not set.
    std::expected<void, EngineError> set_delta_block(const varn_base::Hash& hash, uint32_t count);

    // Stores the links an interrupted merge across linked repositories has
    // merged and records the record's hash in the header (MODIFIED set).
    // A failed write leaves the header as it was.
    std::expected<varn_base::Hash, EngineError> serialize_link_merge_state(const immutable::ContentWriter& writer,
                                                                           std::span<const LinkMergeEntry> entries);

    // The link list, out of the state: the one held in memory when there is
    // one, else the stored one. The state holds none afterwards.
    std::expected<std::vector<LinkEntry>, EngineError> take_link_list(const ContentReader& reader);
    void put_link_list(std::vector<LinkEntry> links);
    // The first entry of (link id, link node): from the list held in memory,
    // else from the stored list (not kept). `LinkNotFound` when none.
    std::expected<LinkEntry, EngineError> find_link_entry(const ContentReader& reader, const Id16& link_id,
                                                          uint32_t link_node);
    // Re-pins the first link entry of (link id, link node) to `branch` and
    // `signature`, other fields unchanged. When there is none the list taken
    // out is put back unchanged (keeping earlier unsaved updates) and the
    // result is `LinkNotFound`. The modified bit is not set: the list is
    // written with the state.
    std::expected<void, EngineError> update_link(const ContentReader& reader, const Id16& link_id, uint32_t link_node,
                                                 const varn_base::Hash& signature, const Id16& branch);

    // Writes what changed (the modified node blocks with their names and
    // the modified file metadata blocks, the lists naming them, a changed
    // link list, a changed tree record) and always the state record, whose
    // hash it returns and keeps as the signature. An unmodified state writes
    // nothing and returns its signature. Blocks are written side by side, at
    // most `width` at once (the caller's thread and blocking-pool helpers);
    // the stored bytes do not depend on `width`. A failed state record write
    // leaves the state modified, and so does a block first changed while the
    // write ran; the tree fields a concurrent allocation sets are kept.
    static constexpr size_t kSerializeWidth = 16;
    std::expected<varn_base::Hash, EngineError> serialize(const ContentReader& reader,
                                                          const immutable::ContentWriter& writer,
                                                          size_t width = kSerializeWidth);

    // ---- the tree: lookups, links, names, marks (tree.hpp) ----
    // Walks (walk.hpp), discard (discard.hpp), comparison (compare.hpp) and
    // anchors (anchors.hpp); include those headers for the types.

    // The first child of `parent` (chain order) with `name_hash`. `NodeNotFound`
    // for a file or link parent and when no child carries the hash.
    static std::expected<uint32_t, EngineError> find_child(const StateHandle& state, const RepositoryHandle& repository,
                                                           uint32_t parent, uint64_t name_hash);

    // To be called after every change of a chain's records (a slot taken or
    // released, a record or a link written), once the change is in the block:
    // lookups stop using what they learnt of the tree before it.
    void note_tree_change() noexcept;

    // The ids of a node's children in chain order: a directory's chain, nothing
    // for a file, the children of the target in the linked state for a link.
    static std::expected<std::vector<uint32_t>, EngineError> child_ids(const StateHandle& state,
                                                                       const RepositoryHandle& repository,
                                                                       uint32_t node);
    // The same under its lookup name.
    static std::expected<std::vector<uint32_t>, EngineError> child_node_ids(const StateHandle& state,
                                                                            const RepositoryHandle& repository,
                                                                            uint32_t node) {
        return child_ids(state, repository, node);
    }

    // An iteration over a node's children (nothing for `node::INVALID`).
    static std::expected<NodeEntries, EngineError> node_entries(const StateHandle& state,
                                                                const RepositoryHandle& repository, uint32_t node);

    // The node a '/'-separated path names, from node `start`. A trailing '/' is
    // ignored; every other component, empty, "." and ".." included, is looked
    // up as a name. A path going on below a link continues in the linked state.
    static std::expected<NodeRef, EngineError> resolve_path_from(const StateHandle& state,
                                                                 const RepositoryHandle& repository, uint32_t start,
                                                                 std::string_view path);
    static std::expected<NodeRef, EngineError> resolve_path(const StateHandle& state,
                                                            const RepositoryHandle& repository, std::string_view path);

    // The nearest proper ancestor of `path` (longest prefix first; never the
    // root, never the path itself) that is a link node mounting the repository
    // `target` (its address context). Prefixes that do not resolve, or that
    // resolve inside a linked state (their ids belong to that state), are
    // skipped. `NodeNotFound` when there is none.
    static std::expected<uint32_t, EngineError> find_enclosing_link(const StateHandle& state,
                                                                    const RepositoryHandle& repository,
                                                                    std::string_view path,
                                                                    const std::array<uint8_t, 16>& target);

    // The children of a node as (name hash, id) pairs. A file, an unfollowed
    // link and `node::INVALID` give none; a followed link lists its target in
    // the linked state ("Link error" when that state cannot be read). Nodes
    // staged for deletion are left out unless `include_deleted`.
    static std::expected<ResolvedChildren, EngineError> resolve_link(const StateHandle& state,
                                                                     const RepositoryHandle& repository, uint32_t node,
                                                                     bool include_deleted, bool follow_link);

    // A node's repository path ('/'-joined names from the root, no leading or
    // trailing '/'; empty for the root). A name that cannot be read fails as
    // `Internal` under "Node name".
    static std::expected<std::string, EngineError> node_path(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node);

    // A node's name ("Node name" as `Internal` when it cannot be read).
    static std::expected<std::string, EngineError> node_name(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node);

    // The marking walks: the node's flags become (old AND kept) OR (requested
    // AND taken) OR always-set, then every ancestor still without the marker
    // gets it (its taken change bits cleared) up to the first one that has it.
    // The root is never rewritten; reaching it registers block 0 instead. Each
    // block is registered as modified by the walk that set its modified bit.
    //   dirty:  marker 0x08, kept 0xFC17, taken 0x03E8
    //   staged: marker 0x10, kept 0x800F, taken 0x7FE0, 0x10 always set; a node
    //           holding 0x410 (0xC10) with the marker keeps it
    // Without `force` a node that already holds every requested bit ends the walk.
    static std::expected<void, EngineError> mark_dirty(const StateHandle& state, const RepositoryHandle& repository,
                                                       uint32_t node, uint16_t flags, bool force);
    static std::expected<void, EngineError> mark_staged(const StateHandle& state, const RepositoryHandle& repository,
                                                        uint32_t node, uint16_t flags, bool force);
    // Whether a direct child carries the marker (failures: `Internal` "Node not
    // found").
    static std::expected<bool, EngineError> any_child_dirty(const StateHandle& state,
                                                            const RepositoryHandle& repository, uint32_t node);
    static std::expected<bool, EngineError> any_child_staged(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node);

    // Reports a state's delta entries in entry order, each as the revision
    // information's delta record: a removal (action 2) is looked up in the
    // parent revision's state (read once, at the first removal) and reported
    // with size 0, every other entry in the state itself.
    static std::expected<void, EngineError> report_delta_entries(
        const StateHandle& state, const RepositoryHandle& repository,
        const std::function<void(varn::VarnRevisionInfoDeltaEventData&&)>& send);

    // Reports the node (the `to` node when it has one, else the `from` node;
    // nothing for two roots) and, unless it is a file or the action is Keep,
    // walks its children: Add below `to`, Delete below `from` (or below `to`
    // when the `from` record cannot be read). Children the filter of their
    // side's repository excludes are skipped with their subtrees.
    static std::expected<void, EngineError> walk_entries(const WalkRequest& request, ChangeSink& sink);

    // Discards `node`; with `recursive` a directory's children first (a link is
    // not entered). A block that cannot be loaded and a broken child chain
    // (`InvalidNodeHierarchy`) end the discard; the directory whose chain broke
    // is not discarded.
    static std::expected<DiscardCounts, EngineError> discard_node(const StateHandle& state,
                                                                  const RepositoryHandle& repository,
                                                                  const DiscardHook& hook, uint32_t node,
                                                                  bool recursive, bool release_slots);

    // The diff of two states into `sink` (which must outlive the task),
    // filter sets chosen by `filter_mask` (0x1 ignore, 0x2 view). Without a
    // path both sides start at the root. With one, each side starts at the
    // node the path resolves to there (in a linked repository's state where
    // the path crosses a link); a side that lacks the path (`NodeNotFound`)
    // has no start node, so the other side's subtree shows as added or
    // removed; any other resolution failure ends the diff before anything is
    // reported.
    static varn_base::Task<std::expected<void, EngineError>> diff_states(StateSide left, StateSide right,
                                                                         std::optional<util::RepoPath> path,
                                                                         ChangeSink& sink, uint16_t filter_mask);

    // Moves the collected changes into `out`, pairing each Add with the Delete
    // whose node address carries the same non-zero context into one Move (its
    // `from` and previous path from the deletion; the deletion disappears).
    static void collect_changes(std::vector<StateChange>& out, std::vector<StateChange>&& collected);

    // All changes between two states (`diff_states` in collect mode) as one
    // list, an Add and a Delete of one content paired into a Move
    // (`collect_changes`), sorted by path bytes (a prefix first). A failed
    // diff returns no partial list.
    static varn_base::Task<std::expected<std::vector<StateChange>, EngineError>> compare_states(
        StateSide left, StateSide right, std::optional<util::RepoPath> path, uint16_t filter_mask);

    // Appends to `out`, in pre-order, the paths of the nodes below `node`
    // (whose path is `path`) that carry Dirty with an action bit (0x3E0):
    // only Dirty nodes are entered, never a file, a link, a dirty deletion
    // or a dirty move; with `skip_staged` Staged nodes are not listed (their
    // children still are). Unless the running call is forced, a path either
    // filter set excludes is neither listed nor entered. Names are read only
    // of Dirty nodes ("Node name" on failure). A start node that is a file or
    // a link lists nothing. Entries appended before a failure stay in `out`.
    static std::expected<void, EngineError> collect_dirty_paths(const StateHandle& state,
                                                                const RepositoryHandle& repository, uint32_t node,
                                                                const util::RepoPath& path,
                                                                std::vector<util::RepoPath>& out, bool skip_staged);

    // The current state and, when the staged anchor names another state, the
    // staged state. A current anchor that cannot be loaded fails with "Failed to
    // deserialize anchor"; a staged anchor that cannot be loaded counts as none.
    static std::expected<AnchoredStates, EngineError> deserialize_anchor(const ContentReader& reader,
                                                                         const AnchorLoads& loads);

    // ---- state jobs: lookups, unlinking, scan steps, rebase, fan-out ----
    // (node_lookup.cpp, unlink.cpp, scan_step.hpp, rebase.hpp, fan_out.hpp)

    // The children of a node with their records and names (a `ChildCursor`).
    static std::expected<ChildCursor, EngineError> named_entries(const StateHandle& state,
                                                                 const RepositoryHandle& repository, uint32_t node);
    // Sets a node's dirty group to `flags` & 0x03E8 and carries Dirty up to
    // the first ancestor that has it (`mark_dirty`).
    static std::expected<void, EngineError> update_node(const StateHandle& state, const RepositoryHandle& repository,
                                                        uint32_t node, uint16_t flags, bool force);
    // Clears the node's change marks (Dirty always; the other change bits
    // unless the node is staged), then climbs: each ancestor left without a
    // Dirty child loses its marks the same way, up to the first that keeps
    // one (never the root). `clear_dirty_above` is the climb alone, from
    // `node` itself. Both run under the same per-state lock as
    // `update_node`'s climb, so a mark set below by a concurrent task is
    // never cleared above it.
    static std::expected<void, EngineError> clear_dirty(const StateHandle& state, const RepositoryHandle& repository,
                                                        uint32_t node);
    static std::expected<void, EngineError> clear_dirty_above(const StateHandle& state,
                                                              const RepositoryHandle& repository, uint32_t node);
    // Node block `n` as the state holds it (loaded on first use, unsaved
    // changes included); none for a block past the tree's count or any
    // failure (`try_node_block`).
    static std::shared_ptr<NodeBlockHandle> fetch_node_block(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint64_t n);
    // Unlinks `node` from its parent's child chain and frees its slot. A node
    // the chain does not reach (or a chain that loops) fails with "Discard
    // hierarchy broken: ..." and changes nothing.
    static std::expected<void, EngineError> discard_node(const StateHandle& state,
                                                         const RepositoryHandle& repository, uint32_t node);
    // The child chain of `parent` as "12 -> 7 -> 513" (at most 64 ids); never
    // fails: what cannot be read is named in the text.
    static std::string render_child_chain(const StateHandle& state, const RepositoryHandle& repository,
                                          uint32_t parent);
    // The link list without taking it: the one held in memory (unsaved
    // edits included) when there is one, else the stored one (not kept).
    std::expected<std::vector<LinkEntry>, EngineError> read_links(const ContentReader& reader);

    // ---- node allocation ----
    // Adds `record` (flags, mode, name hash, size and address filled by the
    // caller) as the first child of `parent` under `name` and returns its
    // id. The slot comes from the free-block chain, else the last block in
    // memory, else a new block; only that choice is serialised. Refused for a
    // released parent ("cannot add a child to a discarded node"); a name the
    // block cannot take gives the slot back and fails under "Storing new node
    // name". The new slot's file metadata hash is cleared.
    std::expected<uint32_t, EngineError> allocate_node(const ContentReader& reader, uint32_t parent,
                                                       std::string_view name, node::Node record);

    // ---- block bookkeeping for node allocation ----
    // Appends a new empty block (block 0 reserves the root's slot) at the
    // head of the free-block list, registered as modified. Refused with
    // `Oversized` "tree block count limit reached: {}" at 1,000,000 blocks.
    std::expected<std::pair<uint64_t, std::shared_ptr<NodeBlockHandle>>, EngineError> allocate_block();
    // Puts block n at the head of the free-block list (nothing when the tree
    // is not loaded or n is the head already).
    void push_free_block(uint64_t n, const std::shared_ptr<NodeBlockHandle>& block);
    // The last block of the table when it is in memory and not full.
    std::optional<std::pair<uint64_t, std::shared_ptr<NodeBlockHandle>>> last_block_with_space() const;

    // The number of node blocks: the larger of the block table's length and,
    // once loaded, the tree's block count.
    uint64_t block_count() const;

    // The writer that newly set a block's modified bit registers it; one entry
    // per block number.
    void mark_node_block_modified(std::shared_ptr<NodeBlockHandle> block, uint64_t n);
    void mark_file_metadata_block_modified(std::shared_ptr<FileMetadataHandle> block, uint64_t n);
    std::vector<uint64_t> modified_node_blocks() const;
    std::vector<uint64_t> modified_file_metadata_blocks() const;

private:
    State() = default;
    // Enters a block loaded or made for number n; the first entered wins.
    std::shared_ptr<NodeBlockHandle> enter_block(std::shared_ptr<NodeBlockHandle> made, uint64_t n, uint32_t count,
                                                 bool from_storage, bool cache);
    // Reads file metadata block n's content (and the list naming it, when
    // not cached) and drops it; failures are ignored.
    void read_file_metadata_ahead(const ContentReader& reader, uint64_t n, uint32_t count,
                                  const varn_base::Hash& list_hash);
    std::shared_ptr<FileMetadataHandle> enter_file_metadata(std::shared_ptr<FileMetadataHandle> made, uint64_t n);
    std::expected<std::vector<LinkEntry>, EngineError> read_stored_links(const ContentReader& reader) const;
    // Serialization tasks: a node block (after its names; the hash of the
    // stored image), a file metadata block, and the version-1 pass that puts
    // every block on the modified list.
    static std::expected<varn_base::Hash, EngineError> serialize_node_block(const ContentReader& reader,
                                                                            const immutable::ContentWriter& writer,
                                                                            NodeBlockHandle& block);
    static std::expected<varn_base::Hash, EngineError> serialize_file_metadata_block(
        const immutable::ContentWriter& writer, const FileMetadataHandle& block);
    std::expected<void, EngineError> mark_all_blocks_for_rewrite(const ContentReader& reader, size_t width);
    // The current list of a kind, loaded when it was never read, as a buffer
    // of exactly `count` entries to build the new list in.
    std::expected<std::vector<uint8_t>, EngineError> list_to_rewrite(const ContentReader& reader, bool node_blocks,
                                                                     const TreeRecord& tree);

    mutable std::shared_mutex header_mu_;
    StateHeader header_;

    mutable std::shared_mutex tree_mu_;
    std::optional<TreeRecord> tree_;
    std::vector<std::weak_ptr<NodeBlockHandle>> node_blocks_;
    std::vector<std::shared_ptr<NodeBlockHandle>> recent_blocks_;
    uint64_t recent_cursor_ = 0;
    std::vector<std::pair<std::shared_ptr<NodeBlockHandle>, uint64_t>> modified_node_blocks_;
    std::vector<std::weak_ptr<FileMetadataHandle>> file_metadata_blocks_;
    std::vector<std::pair<std::shared_ptr<FileMetadataHandle>, uint64_t>> modified_file_metadata_blocks_;
    std::vector<bool> modified_node_listed_;           // by block number: on modified_node_blocks_
    std::vector<bool> modified_file_metadata_listed_;  // by block number: on modified_file_metadata_blocks_
    std::shared_ptr<const std::vector<uint8_t>> node_block_list_ = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<const std::vector<uint8_t>> file_metadata_block_list_ = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<const NameTable> legacy_names_;
    std::optional<std::vector<LinkEntry>> links_;
    varn_base::Hash signature_;
    bool update_name_hashes_ = false;
    ChildIndex child_index_;

    std::expected<uint32_t, EngineError> choose_slot(const ContentReader& reader);
    void give_back_slot(const ContentReader& reader, uint32_t id);

    std::mutex node_allocation_;
    std::mutex node_block_list_load_;
    std::mutex file_metadata_list_load_;
    std::mutex legacy_names_load_;
};

}  // namespace varn_revision::state
