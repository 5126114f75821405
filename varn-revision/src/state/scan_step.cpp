#include "varn_revision/state/scan_step.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "block_change.hpp"
#include "varn_revision/name_hash.hpp"

namespace varn_revision::state {

namespace kind = varn_error_set::kind;

namespace {

bool has_all(uint16_t flags, uint16_t mask) noexcept { return (flags & mask) == mask; }

void sort_by_hash(std::vector<ChildEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
}

// A record copied out of the node's block.
std::expected<node::Node, EngineError> read_record(const StateHandle& state, const RepositoryHandle& repository,
                                                   uint32_t id) {
    auto block = state->node_block(repository->reader, node::block_of(id));
    if (!block) return std::unexpected(std::move(block.error()));
    return (*block)->get_node(node::slot_of(id));
}

// Takes the nodes that vanished out of the tree, then clears the change
// marks of ancestors left without a changed child (never the root).
std::expected<void, EngineError> discard_vanished(const StateHandle& state, const RepositoryHandle& repository,
                                                  std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids) {
        auto record = state->node(repository->reader, id);
        if (!record || (record->flags & NodeFlags::Discarded)) continue;
        const uint32_t parent = record->parent;
        if (auto gone = State::discard_node(state, repository, id); !gone) return gone;
        state->mark_modified();
        for (uint32_t at = parent; !node::ends_chain(at);) {
            auto dirty = State::any_child_dirty(state, repository, at);
            if (!dirty) return std::unexpected(std::move(dirty.error()));
            if (*dirty) break;
            auto block = state->node_block(repository->reader, node::block_of(at));
            if (!block) return std::unexpected(std::move(block.error()));
            uint32_t up = node::INVALID;
            block_change::apply(*state, *block, node::block_of(at), [&](node::NodeBlockData& d) {
                node::Node n = d.node(node::slot_of(at));
                n.flags &= (n.flags & NodeFlags::Staged) ? uint16_t(~NodeFlags::Dirty) : uint16_t(~0x03F8);
                d.set_node(node::slot_of(at), n);
                up = n.parent;
                return true;
            });
            at = up;
        }
    }
    return {};
}

struct Listings {
    ScanEntryList target;
    ScanEntryList base;
};

}  // namespace

// ---- the step ----

ScanStepData::ScanStepData(ScanEntryList target, ScanEntryList base, std::shared_ptr<const ScanServices> services)
    : target_(std::move(target)),
      base_(std::move(base)),
      sink_(ChangeSink::collect(changes_)),
      counters_(std::make_shared<ScanCounters>()),
      services_(std::move(services)) {
    sort_by_hash(target_.entries);
    sort_by_hash(base_.entries);
    matched_.assign(target_.entries.size(), 0);
}

std::optional<size_t> ScanStepData::lower_bound(const std::vector<ChildEntry>& entries, uint64_t name_hash) {
    auto it = std::lower_bound(entries.begin(), entries.end(), name_hash,
                               [](const ChildEntry& e, uint64_t h) { return e.name_hash < h; });
    if (it == entries.end() || it->name_hash != name_hash) return std::nullopt;
    return size_t(it - entries.begin());
}

std::optional<ChildEntry> ScanStepData::match_target(uint64_t name_hash) {
    auto at = lower_bound(target_.entries, name_hash);
    if (!at) return std::nullopt;
    matched_[*at] = 1;
    return target_.entries[*at];
}

std::optional<ChildEntry> ScanStepData::find_base(uint64_t name_hash) const {
    auto at = lower_bound(base_.entries, name_hash);
    if (!at) return std::nullopt;
    return base_.entries[*at];
}

std::vector<ChildEntry> ScanStepData::unmatched_targets() const {
    std::vector<ChildEntry> out;
    for (size_t i = 0; i < matched_.size(); ++i)
        if (!matched_[i]) out.push_back(target_.entries[i]);
    return out;
}

void ScanStepData::keep_failure(EngineError e) {
    if (!task_failure_) task_failure_.emplace(std::move(e));
}

Task<void> ScanStepData::spawn_subdirectory(ScanRecord record, SubdirectoryTask kind) {
    while (tasks_.len() >= kChildTaskLimit) {
        auto next = co_await tasks_.join_next();
        if (!next) break;
        auto outcome = task_outcome<ScanResult>(std::move(*next));
        if (!outcome) keep_failure(std::move(outcome.error()));
    }
    tasks_.spawn(scan_subdirectory_task(std::move(record), kind, services_));
}

Task<ScanOutcome> scan_subdirectory_task(ScanRecord record, SubdirectoryTask kind,
                                         std::shared_ptr<const ScanServices> services) {
    if (kind == SubdirectoryTask::FreshLinks) record.link_paths = std::make_shared<const std::vector<std::string>>();
    co_return co_await services->scan_path(std::move(record));
}

Task<ScanOutcome> scan_step(ScanRecord record, std::shared_ptr<const ScanServices> services) {
    auto listed_job = run_blocking<Listings>([target = record.target, base = record.base] {
        auto t = scan_entries(target);
        if (!t) return std::expected<Listings, EngineError>(std::unexpected(std::move(t.error())));
        auto b = scan_entries(base);
        if (!b) return std::expected<Listings, EngineError>(std::unexpected(std::move(b.error())));
        return std::expected<Listings, EngineError>(Listings{std::move(*t), std::move(*b)});
    });
    auto listed = co_await std::move(listed_job);
    if (!listed) co_return std::unexpected(std::move(listed.error()));

    ScanStepData data(std::move(listed->target), std::move(listed->base), services);
    auto compared = co_await services->compare_directory(record, data);
    // Every task is waited for, whatever failed.
    for (;;) {
        auto next = co_await data.tasks_.join_next();
        if (!next) break;
        auto outcome = task_outcome<ScanResult>(std::move(*next));
        if (!outcome) data.keep_failure(std::move(outcome.error()));
    }
    if (!compared) co_return std::unexpected(std::move(compared.error()));
    if (data.task_failure_) co_return std::unexpected(std::move(*data.task_failure_));

    if (!data.discard_.empty()) {
        auto discarded_job = run_blocking<std::monostate>(
            [state = data.target_.state, repository = data.target_.repository, ids = std::move(data.discard_)] {
                auto done = discard_vanished(state, repository, ids);
                if (!done) return std::expected<std::monostate, EngineError>(std::unexpected(std::move(done.error())));
                return std::expected<std::monostate, EngineError>(std::monostate{});
            });
        auto discarded = co_await std::move(discarded_job);
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
    }
    co_return ScanResult{std::move(data.changes_), data.counters_->snapshot()};
}

// ---- entries, classification, directory creation ----

std::expected<ScanEntryList, EngineError> scan_entries(const ScanPosition& position) {
    if (position.node == node::INVALID) return ScanEntryList{{}, position.repository, position.state};
    auto record = position.state->node(position.repository->reader, position.node);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->flags & (NodeFlags::File | NodeFlags::Link))
        return ScanEntryList{{{record->name_hash, position.node}}, position.repository, position.state};
    return State::resolve_link(position.state, position.repository, position.node, false, true);
}

uint64_t modified_ms(const timespec& t) noexcept {
    if (t.tv_sec < 0) return 0;
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

std::expected<EntryStatus, EngineError> classify_entry(const std::optional<node::Node>& target,
                                                       const std::optional<node::Node>& base,
                                                       const FsMetadata& disk, const RepositoryHandle& repository,
                                                       const util::RepoPath& path, const WorkingFileCheck& check) {
    if (!target) return EntryStatus::Untracked;
    const bool node_is_file = target->flags & NodeFlags::File;
    if (disk.is_dir() || disk.is_symlink())
        return node_is_file ? EntryStatus::DirectoryReplacesFile : EntryStatus::Unchanged;
    if (!node_is_file) return EntryStatus::FileReplacesDirectory;
    const bool skip_record = !base || base->address.hash != target->address.hash;
    auto changed = check(repository, *target, path, modified_ms(disk.modified), disk.size, skip_record);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed ? EntryStatus::Modified : EntryStatus::Unchanged;
}

namespace {

// Directory creation is a lookup followed by an allocation; callers on one
// state take the same lock so that a directory is created once.
std::mutex& creation_lock(const State* state) {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<uintptr_t>(state) >> 4) % locks.size()];
}

}  // namespace

std::expected<uint32_t, EngineError> ensure_directory_path(const StateHandle& state,
                                                           const RepositoryHandle& repository, std::string_view path) {
    std::lock_guard lk(creation_lock(state.get()));
    uint32_t current = 0;
    size_t pos = 0;
    while (pos <= path.size()) {
        const size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view component = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        const uint64_t hash = node_name_hash(component);
        if (auto found = State::find_child(state, repository, current, hash)) {
            // A directory never goes below a file or a link: that would hang
            // children on a node that cannot hold them.
            auto record = state->node(repository->reader, *found);
            if (!record) return std::unexpected(std::move(record.error()));
            if (record->flags & (NodeFlags::File | NodeFlags::Link))
                return std::unexpected(EngineError(varn_error_set::foreign_error(
                    EngineError(varn_error_set::error(kind::InvalidPath{std::string(path)})),
                    "scan add: failed to create entry directory node")));
            current = *found;
            continue;
        }
        node::Node record{};
        record.flags = NodeFlags::DirtyAdd;
        record.name_hash = hash;
        auto made = state->allocate_node(repository->reader, current, component, record);
        if (!made)
            return std::unexpected(EngineError(varn_error_set::foreign_error(
                std::move(made.error()), "scan add: failed to create entry directory node")));
        current = *made;
    }
    return current;
}

// ---- reports ----

namespace {

// The node's record after making sure it carries the added mark.
std::expected<node::Node, EngineError> marked_added(const RepositoryHandle& repository, const StateHandle& state,
                                                    uint32_t id, const node::Node& record) {
    if (!has_all(record.flags, NodeFlags::DirtyAdd))
        if (auto marked = State::update_node(state, repository, id, NodeFlags::DirtyAdd, true); !marked)
            return std::unexpected(std::move(marked.error()));
    return read_record(state, repository, id);
}

}  // namespace

std::expected<void, EngineError> report_added_entry(const RepositoryHandle& repository, const StateHandle& state,
                                                    const util::RepoPath& path, ChangeSink& sink,
                                                    std::atomic<uint64_t>& added, uint32_t id) {
    auto record = read_record(state, repository, id);
    if (!record) return std::unexpected(std::move(record.error()));
    auto now = marked_added(repository, state, id, *record);
    if (!now) return std::unexpected(std::move(now.error()));
    StateChange change{FileAction::Add,
                       change_flags(FileAction::Add, id, now->flags),
                       StateCursor::none(repository, state),
                       StateCursor{repository, state, now->address, id, now->flags},
                       path,
                       std::nullopt};
    if (auto sent = sink.send(std::move(change)); !sent) return sent;
    added.fetch_add(1);
    return {};
}

std::expected<void, EngineError> report_added_node(const RepositoryHandle& repository, const StateHandle& state,
                                                   const util::RepoPath& path, ChangeSink& sink,
                                                   std::atomic<uint64_t>& added, uint32_t id,
                                                   const node::Node& record, uint16_t filter_mask) {
    if (has_all(record.flags, NodeFlags::DirtyMove)) return {};
    auto now = marked_added(repository, state, id, record);
    if (!now) return std::unexpected(std::move(now.error()));
    WalkRequest request{std::nullopt,
                        StateCursor::none(repository, state),
                        StateCursor{repository, state, now->address, id, now->flags},
                        path,
                        filter_mask,
                        FileAction::Add};
    if (auto walked = State::walk_entries(request, sink); !walked) return walked;
    added.fetch_add(1);
    return {};
}

std::expected<void, EngineError> report_deleted_node(const RepositoryHandle& repository, const StateHandle& state,
                                                     uint32_t id, const util::RepoPath& path, ChangeSink& sink) {
    auto record = read_record(state, repository, id);
    if (!record) return std::unexpected(std::move(record.error()));
    StateChange change{FileAction::Delete,
                       change_flags(FileAction::Delete, node::INVALID, record->flags),
                       StateCursor{repository, state, record->address, id, record->flags},
                       StateCursor::none(repository, state),
                       path,
                       std::nullopt};
    return sink.send(std::move(change));
}

std::expected<void, EngineError> report_deleted_entries(std::vector<std::pair<uint32_t, util::RepoPath>>&& removed,
                                                        uint8_t apply, const RepositoryHandle& repository,
                                                        const StateHandle& state, ChangeSink& sink) {
    auto items = std::move(removed);
    removed.clear();
    for (const auto& [id, path] : items) {
        if (apply)
            if (auto marked = State::update_node(state, repository, id, NodeFlags::DirtyDelete, true); !marked)
                return marked;
        if (auto sent = report_deleted_node(repository, state, id, path, sink); !sent) return sent;
    }
    return {};
}

// ---- the delta calculation ----

std::expected<std::vector<std::string>, EngineError> link_paths(const RepositoryHandle& repository,
                                                                const StateHandle& state) {
    auto links = state->read_links(repository->reader);
    if (!links) return std::unexpected(std::move(links.error()));
    std::vector<std::string> out;
    out.reserve(links->size());
    for (const auto& link : *links) {
        auto path = State::node_path(state, repository, link.link_node);
        if (!path) return std::unexpected(std::move(path.error()));
        out.push_back(std::move(*path));
    }
    return out;
}

namespace {

struct Placed {
    std::optional<std::pair<ScanPosition, ScanPosition>> positions;  // none: the filter excludes the path
    LinkPaths links;
};

std::expected<ScanPosition, EngineError> place(const StateSide& side, const util::RepoPath& path) {
    auto ref = State::resolve_path(side.state, side.repository, path.as_str());
    const NodeRef location =
        ref ? *ref : NodeRef{node::INVALID, side.repository->context, side.state->signature()};
    auto holder = resolve_link_state(location, side);
    if (!holder) return std::unexpected(std::move(holder.error()));
    return ScanPosition{holder->repository, holder->state, path, location.node};
}

std::expected<Placed, EngineError> place_both(const StateSide& first, const StateSide& second,
                                              const std::optional<util::RepoPath>& path, uint16_t filter_mask) {
    auto links = link_paths(second.repository, second.state);
    if (!links) return std::unexpected(std::move(links.error()));
    Placed out{std::nullopt, std::make_shared<const std::vector<std::string>>(std::move(*links))};
    if (!path) {
        out.positions.emplace(ScanPosition{first.repository, first.state, util::RepoPath::root(), 0},
                              ScanPosition{second.repository, second.state, util::RepoPath::root(), 0});
        return out;
    }
    if (first.repository->excludes(*path, true, filter_mask)) return out;
    auto a = place(first, *path);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = place(second, *path);
    if (!b) return std::unexpected(std::move(b.error()));
    out.positions.emplace(std::move(*a), std::move(*b));
    return out;
}

}  // namespace

Task<ScanOutcome> working_tree_deltas(StateSide first, StateSide second, std::optional<util::RepoPath> path,
                                      std::shared_ptr<const void> caller, uint16_t filter_mask, uint8_t apply,
                                      std::shared_ptr<const ScanServices> services) {
    auto placed_job = run_blocking<Placed>(
        [first, second, path, filter_mask] { return place_both(first, second, path, filter_mask); });
    auto placed = co_await std::move(placed_job);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!placed->positions) co_return ScanResult{};
    const util::RepoPath scanned = path ? *path : util::RepoPath::root();
    ScanRecord record{std::move(placed->positions->first),
                      std::move(placed->positions->second),
                      scanned,
                      std::move(caller),
                      std::move(placed->links),
                      filter_mask,
                      apply};
    co_return co_await services->scan_path(std::move(record));
}

}  // namespace varn_revision::state
