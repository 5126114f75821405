#include "varn_revision/state/scan_step.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "block_change.hpp"
#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/log.hpp"
#include "varn_base/text.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/stage/scan_add.hpp"
#include "varn_revision/state/walk.hpp"
#include "varn_revision/util/fs.hpp"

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
        if (auto cleared = State::clear_dirty_above(state, repository, parent); !cleared) return cleared;
    }
    return {};
}

struct Listings {
    ScanEntryList target;
    ScanEntryList base;
};

}  // namespace

// ---- the step ----

ScanStepData::ScanStepData(ScanEntryList target, ScanEntryList base)
    : target_(std::move(target)),
      base_(std::move(base)),
      sink_(ChangeSink::collect(changes_)),
      counters_(std::make_shared<ScanCounters>()) {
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

std::optional<size_t> ScanStepData::last_of(const std::vector<ChildEntry>& entries, uint64_t name_hash) {
    auto it = std::upper_bound(entries.begin(), entries.end(), name_hash,
                               [](uint64_t h, const ChildEntry& e) { return h < e.name_hash; });
    if (it == entries.begin() || std::prev(it)->name_hash != name_hash) return std::nullopt;
    return size_t(std::prev(it) - entries.begin());
}

std::optional<ChildEntry> ScanStepData::match_target(uint64_t name_hash) {
    auto at = lower_bound(target_.entries, name_hash);
    if (!at) return std::nullopt;
    matched_[*at] = 1;
    return target_.entries[*at];
}

std::optional<ChildEntry> ScanStepData::match_target_last(uint64_t name_hash) {
    auto at = last_of(target_.entries, name_hash);
    if (!at) return std::nullopt;
    matched_[*at] = 1;
    return target_.entries[*at];
}

std::optional<ChildEntry> ScanStepData::peek_target_last(uint64_t name_hash) const {
    auto at = last_of(target_.entries, name_hash);
    if (!at) return std::nullopt;
    return target_.entries[*at];
}

void ScanStepData::unmatch_target(uint32_t node) {
    for (size_t i = 0; i < target_.entries.size(); ++i)
        if (target_.entries[i].node == node) matched_[i] = 0;
}

std::optional<ChildEntry> ScanStepData::find_base(uint64_t name_hash) const {
    auto at = last_of(base_.entries, name_hash);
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

void ScanStepData::merge(ScanResult&& result) {
    changes_.reserve(changes_.size() + result.changes.size());
    std::move(result.changes.begin(), result.changes.end(), std::back_inserter(changes_));
    for (size_t i = 0; i < 4; ++i) counters_->values[i].fetch_add(result.counters[i]);
}

Task<void> ScanStepData::spawn_subdirectory(ScanRecord record) {
    while (tasks_.len() >= kChildTaskLimit) {
        auto next = co_await tasks_.join_next();
        if (!next) break;
        auto outcome = task_outcome<ScanResult>(std::move(*next));
        if (!outcome) keep_failure(std::move(outcome.error()));
        else if (!task_failure_) merge(std::move(*outcome));
    }
    tasks_.spawn(scan_subdirectory_task(std::move(record)));
}

Task<void> ScanStepData::drain() {
    for (;;) {
        auto next = co_await tasks_.join_next();
        if (!next) break;
        auto outcome = task_outcome<ScanResult>(std::move(*next));
        if (!outcome) keep_failure(std::move(outcome.error()));
        else if (!task_failure_) merge(std::move(*outcome));
    }
}

Task<ScanOutcome> scan_subdirectory_task(ScanRecord record) { co_return co_await scan_path(std::move(record)); }

Task<ScanOutcome> scan_step(ScanRecord record, std::vector<DiskEntry> listing) {
    auto listed_job = run_blocking<Listings>([target = record.target, base = record.base] {
        auto t = scan_entries(target);
        if (!t) return std::expected<Listings, EngineError>(std::unexpected(std::move(t.error())));
        auto b = scan_entries(base);
        if (!b) return std::expected<Listings, EngineError>(std::unexpected(std::move(b.error())));
        return std::expected<Listings, EngineError>(Listings{std::move(*t), std::move(*b)});
    });
    auto listed = co_await std::move(listed_job);
    if (!listed) co_return std::unexpected(std::move(listed.error()));

    ScanStepData data(std::move(listed->target), std::move(listed->base));
    auto walked = co_await stage::scan_add_directory(record, data, std::move(listing));
    // Every task is waited for, whatever failed.
    co_await data.drain();
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    if (data.task_failure_) co_return std::unexpected(std::move(*data.task_failure_));

    if (!data.discard_.empty()) {
        auto discarded_job = run_blocking<std::monostate>(
            [state = record.target.state, repository = record.target.repository, ids = std::move(data.discard_)] {
                auto done = discard_vanished(state, repository, ids);
                if (!done) return std::expected<std::monostate, EngineError>(std::unexpected(std::move(done.error())));
                return std::expected<std::monostate, EngineError>(std::monostate{});
            });
        auto discarded = co_await std::move(discarded_job);
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
    }
    co_return ScanResult{std::move(data.changes_), data.counters_->snapshot()};
}

// ---- the disk side ----

namespace {

constexpr std::string_view kLogTarget = "varn_revision::state";

// Whether a failed look-up means the entry is not there (or sits behind a
// link): anything else (no permission, no descriptors, a disk fault) is a
// read failure and must never be taken for a deletion.
bool absent_errno(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

std::atomic<ScanFaultHook> scan_fault_hook{nullptr};

int injected_fault(std::string_view rel, ScanCall call) { const auto hook = scan_fault_hook.load(); return hook ? hook(rel, call) : 0; }

// `call`'s result, or the failure the test hook injects in its place.
template <class F>
auto unless_injected(std::string_view rel, ScanCall which, F&& call) -> decltype(call()) {
    if (const int fault = injected_fault(rel, which)) return std::unexpected(varn_base::IoError::from_errno(fault));
    return call();
}

std::string joined(std::string_view rel, std::string_view name) {
    if (rel.empty()) return std::string(name);
    std::string out(rel);
    out += '/';
    out += name;
    return out;
}

EngineError read_failure(varn_base::IoError error, std::string_view what, std::string_view rel) {
    return EngineError(varn_error_set::foreign_error(std::move(error), fmt::format("{} \"{}\"", what, rel)));
}

// False when the child vanished or is neither a regular file nor a directory.
std::expected<bool, EngineError> fill_entry(int dir, std::string_view rel, const std::string& name, DiskEntry& out) {
    struct stat st {};
    const std::string child = joined(rel, name);
    int fault = injected_fault(child, ScanCall::StatChild);
    if (fault == 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fault = errno;
    if (fault != 0) {
        if (absent_errno(fault)) return false;
        return std::unexpected(read_failure(varn_base::IoError::from_errno(fault), "Failed to read file metadata of", child));
    }
    const auto kind = varn_base::fs::entry_kind(st.st_mode);
    if (kind != varn_base::fs::EntryKind::File && kind != varn_base::fs::EntryKind::Directory) return false;
    out.name = name;
    out.name_key = node_name_hash(name);
    out.directory = kind == varn_base::fs::EntryKind::Directory;
    out.size = out.directory ? 0 : uint64_t(std::max<off_t>(st.st_size, 0));
    out.modified = st.st_mtim;
    return true;
}

bool usable_name(std::string_view name) {
    if (varn_base::is_valid_utf8(name) && name.find('\\') == std::string_view::npos) return true;
    varn_base::log::write(varn_base::log::kWarn, kLogTarget, "Skipping working-tree entry with invalid name: {}",
                          varn_base::lossy_utf8(name));
    return false;
}

}  // namespace

void set_scan_fault_hook(ScanFaultHook hook) { scan_fault_hook = hook; }

std::expected<EntryStat, EngineError> scan_directory(const varn_base::fs::BeneathRoot& root, std::string_view rel) {
    EntryStat out;
    auto st = unless_injected(rel, ScanCall::Stat, [&] { return root.lstat(rel); });
    if (!st) {
        if (absent_errno(st.error().raw_os_error())) return out;
        return std::unexpected(read_failure(std::move(st.error()), "Failed to read file metadata of", rel));
    }
    const auto kind = varn_base::fs::entry_kind(st->st_mode);
    if (kind == varn_base::fs::EntryKind::File) {
        out.kind = EntryStat::Kind::File;
        const size_t slash = rel.rfind('/');
        out.entry.name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        out.entry.name_key = node_name_hash(out.entry.name);
        out.entry.size = uint64_t(std::max<off_t>(st->st_size, 0));
        out.entry.modified = st->st_mtim;
        return out;
    }
    if (kind != varn_base::fs::EntryKind::Directory) return out;
    auto dir = unless_injected(rel, ScanCall::OpenDirectory, [&] { return root.open_dir(rel); });
    if (!dir) {
        // Replaced by a file or removed since the lstat: gone as a directory.
        if (absent_errno(dir.error().raw_os_error())) return out;
        return std::unexpected(read_failure(std::move(dir.error()), "Failed to read directory", rel));
    }
    const int fd = ::dup(dir->get());
    if (fd < 0) return std::unexpected(read_failure(varn_base::IoError::last_os_error(), "Failed to read directory", rel));
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        auto error = varn_base::IoError::last_os_error();
        ::close(fd);
        return std::unexpected(read_failure(std::move(error), "Failed to read directory", rel));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(stream);
        int fault = injected_fault(rel, ScanCall::ReadDirectory);
        if (!d && fault == 0) fault = errno;
        if (fault != 0) return std::unexpected(read_failure(varn_base::IoError::from_errno(fault), "Failed to read directory", rel));
        if (!d) break;
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (!usable_name(name)) continue;
        DiskEntry entry;
        auto filled = fill_entry(dir->get(), rel, name, entry);
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (*filled) out.entries.push_back(std::move(entry));
    }
    out.kind = EntryStat::Kind::Directory;
    // Name order: the same tree always gives the same order of reports.
    std::sort(out.entries.begin(), out.entries.end(),
              [](const DiskEntry& a, const DiskEntry& b) { return a.name < b.name; });
    return out;
}

namespace {

size_t raise_open_file_limit() {
    static const size_t permits = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return size_t{256};
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : uint64_t(limit.rlim_cur);
        return size_t(std::clamp<uint64_t>(soft > 256 ? soft - 256 : 1, 1, 10000));
    }();
    return permits;
}

}  // namespace

std::shared_ptr<WorkingTree> open_working_tree(WorkingFileRepositoryHandle files) {
    auto tree = std::make_shared<WorkingTree>();
    if (files && files->working_tree) {
        auto root = varn_base::fs::BeneathRoot::open(*files->working_tree);
        if (root) tree->root = std::make_shared<const varn_base::fs::BeneathRoot>(std::move(*root));
    }
    tree->files = std::move(files);
    // Files are read through their directory opened beneath the root: no
    // link on the way is followed, and the file itself is opened
    // O_NOFOLLOW | O_NONBLOCK and read only when regular.
    FileLocator locate;
    if (tree->root)
        locate = [root = tree->root](const util::RepoPath& path) -> std::expected<FileLocation, EngineError> {
            auto parent = root->open_parent(path.as_str());
            if (!parent)
                return std::unexpected(EngineError::internal("open file: " + path.to_string() + ": " +
                                                             parent.error().to_string()));
            auto dir = std::make_shared<varn_base::fs::Fd>(std::move(parent->dir));
            return FileLocation{"/proc/self/fd/" + std::to_string(dir->get()) + "/" + parent->name, dir};
        };
    tree->check = [locate](WorkingFileRepositoryHandle r, node::Node n, util::RepoPath p, uint64_t ms, uint64_t size,
                           bool skip) {
        return check_working_file(std::move(r), n, std::move(p), ms, size, skip, locate);
    };
    tree->file_permits = std::make_shared<varn_base::sync::Semaphore>(raise_open_file_limit());
    return tree;
}

// ---- the scan pass ----

namespace {

ScanResult empty_result() { return ScanResult{}; }

Task<ScanOutcome> scan_missing_path(ScanRecord record) {
    const auto& t = record.target;
    if (node::ends_chain(t.node)) co_return empty_result();
    auto node = t.state->node(t.repository->reader, t.node);
    if (!node) co_return std::unexpected(std::move(node.error()));
    if (record.add_new)
        if (auto marked = State::update_node(t.state, t.repository, t.node, NodeFlags::DirtyDelete, true); !marked)
            co_return std::unexpected(std::move(marked.error()));
    std::vector<StateChange> changes;
    auto sink = ChangeSink::collect(changes);
    WalkRequest request{std::nullopt,
                        StateCursor{t.repository, t.state, node->address, t.node, node->flags},
                        StateCursor::none(t.repository, t.state),
                        record.working_path,
                        record.filter_mask,
                        FileAction::Delete};
    if (auto walked = State::walk_entries(request, sink); !walked) co_return std::unexpected(std::move(walked.error()));
    co_return ScanResult{std::move(changes), {}};
}

Task<ScanOutcome> scan_file_entry(ScanRecord record, DiskEntry entry) {
    const auto& t = record.target;
    std::optional<node::Node> target, base;
    if (!node::ends_chain(t.node))
        if (auto n = t.state->node(t.repository->reader, t.node)) target = *n;
    if (!node::ends_chain(record.base.node))
        if (auto n = record.base.state->node(record.base.repository->reader, record.base.node)) base = *n;
    std::vector<StateChange> changes;
    auto sink = ChangeSink::collect(changes);
    ScanCounters counters;
    if (record.add_new && target && (target->flags & NodeFlags::File) && node::ends_chain(record.base.node)) {
        auto reported = report_added_node(t.repository, t.state, record.working_path, sink, counters.added(), t.node,
                                          *target, record.filter_mask);
        if (!reported) co_return std::unexpected(std::move(reported.error()));
        co_return ScanResult{std::move(changes), counters.snapshot()};
    }
    auto change = co_await stage::classify_file_entry(record, target, base, entry, record.working_path);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!*change) co_return ScanResult{};  // the file vanished while read
    stage::EntryTarget place{target, std::nullopt, t.repository, t.state,
                             target ? t.node : node::INVALID, record.add_new};
    auto added = stage::nested_add(**change, record.working_path, false, place, sink, counters, record.filter_mask,
                                   std::nullopt);
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return ScanResult{std::move(changes), counters.snapshot()};
}

}  // namespace

Task<ScanOutcome> scan_path(ScanRecord record) {
    if (!record.tree || !record.tree->root)
        co_return varn_error_set::fail(
            varn_error_set::kind::InvalidArguments{"repository context has no working-tree path"});
    struct Found {
        EntryStat stat;
        std::optional<std::string> spelled;  // the disk's spelling when the typed one is missing
    };
    auto stat_job = run_blocking<Found>([tree = record.tree, path = record.working_path] {
        auto first = scan_directory(*tree->root, path.as_str());
        if (!first) return std::expected<Found, EngineError>(std::unexpected(std::move(first.error())));
        Found out{std::move(*first), std::nullopt};
        if (out.stat.kind == EntryStat::Kind::Missing && !path.is_root()) {
            // A path typed in another letter case than the disk's.
            auto spelled = util::find_case_variation(tree->root->path(), path);
            if (spelled && *spelled != path.as_str()) {
                auto other = scan_directory(*tree->root, *spelled);
                if (!other) return std::expected<Found, EngineError>(std::unexpected(std::move(other.error())));
                out.stat = std::move(*other);
                out.spelled = std::move(*spelled);
            }
        }
        return std::expected<Found, EngineError>(std::move(out));
    });
    auto found = co_await std::move(stat_job);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto* stat = &found->stat;
    if (found->spelled && stat->kind != EntryStat::Kind::Missing)
        record.working_path = util::RepoPath::from_str(*found->spelled);
    const std::string dir_path = record.working_path.to_string();
    switch (stat->kind) {
        case EntryStat::Kind::Missing:
            co_return co_await scan_missing_path(std::move(record));
        case EntryStat::Kind::File: {
            const size_t slash = dir_path.rfind('/');
            if (record.add_new && node::ends_chain(record.target.node) && slash != std::string::npos && slash > 0) {
                auto made = ensure_directory_path(record.target.state, record.target.repository,
                                                  std::string_view(dir_path).substr(0, slash));
                if (!made) co_return std::unexpected(std::move(made.error()));
            }
            co_return co_await scan_file_entry(std::move(record), std::move(stat->entry));
        }
        case EntryStat::Kind::Directory:
            if (record.add_new && record.target.node == node::INVALID && !dir_path.empty()) {
                auto made = ensure_directory_path(record.target.state, record.target.repository, dir_path);
                if (!made) co_return std::unexpected(std::move(made.error()));
                record.target.node = *made;
            }
            co_return co_await scan_step(std::move(record), std::move(stat->entries));
    }
    co_return empty_result();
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

std::mutex& creation_lock(const State* state) {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<uintptr_t>(state) >> 4) % locks.size()];
}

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
        auto found = State::find_child(state, repository, current, hash);
        if (!found && !found.error().is<kind::NodeNotFound>())
            return std::unexpected(EngineError(varn_error_set::foreign_error(
                std::move(found.error()), "scan add: failed to create entry directory node")));
        if (found) {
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

std::expected<std::optional<ScanRecord>, EngineError> place_scan(const StateSide& first, const StateSide& second,
                                                                 const std::optional<util::RepoPath>& path,
                                                                 WorkingTreeHandle tree, LinkMounts links,
                                                                 uint16_t filter_mask, uint8_t add_new) {
    auto placed = place_both(first, second, path, filter_mask);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!placed->positions) return std::nullopt;
    return ScanRecord{std::move(placed->positions->first),
                      std::move(placed->positions->second),
                      path ? *path : util::RepoPath::root(),
                      std::move(tree),
                      links ? std::move(links) : std::make_shared<const std::vector<LinkMount>>(),
                      std::move(placed->links),
                      filter_mask,
                      add_new};
}

Task<ScanOutcome> working_tree_deltas(StateSide first, StateSide second, std::optional<util::RepoPath> path,
                                      WorkingTreeHandle tree, LinkMounts links, uint16_t filter_mask,
                                      uint8_t add_new) {
    auto placed_job = run_blocking<std::optional<ScanRecord>>(
        [first, second, path, tree = std::move(tree), links = std::move(links), filter_mask, add_new] {
            return place_scan(first, second, path, tree, links, filter_mask, add_new);
        });
    auto placed = co_await std::move(placed_job);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!*placed) co_return ScanResult{};
    co_return co_await scan_path(std::move(**placed));
}

}  // namespace varn_revision::state
