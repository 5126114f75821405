#include "varn_revision/stage/scan_add.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/log.hpp"
#include "varn_revision/name_hash.hpp"
#include "varn_revision/state/walk.hpp"

namespace varn_revision::stage {

using state::FileAction;
using state::State;
using state::StateCursor;
using state::WalkRequest;
using util::RepoPath;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

constexpr std::string_view kLogTarget = "varn_revision::state";

bool is_leaf(uint16_t flags) noexcept { return flags & (NodeFlags::File | NodeFlags::Link); }

EngineError with_context(EngineError e, std::string_view context) {
    return EngineError(varn_error_set::foreign_error(std::move(e), std::string(context)));
}

StateCursor node_side(const EntryTarget& t) {
    StateCursor side = StateCursor::none(t.repository, t.state);
    side.node = t.id;
    if (t.node) {
        side.address = t.node->address;
        side.flags = t.node->flags;
    }
    return side;
}

StateCursor absent_side(const RepositoryHandle& repository, const StateHandle& state, bool file) {
    StateCursor side = StateCursor::none(repository, state);
    side.flags = file ? NodeFlags::File : 0;
    return side;
}

std::expected<void, EngineError> walk(std::optional<RepoPath> from_path, StateCursor from, StateCursor to,
                                      const RepoPath& path, uint16_t filter_mask, FileAction action, ChangeSink& sink) {
    WalkRequest request{std::move(from_path), std::move(from), std::move(to), path, filter_mask, action};
    return State::walk_entries(request, sink);
}

// The parent a new file goes under: the caller's, else the directory its
// path names in the target state itself (never one inside a linked state).
std::expected<uint32_t, EngineError> new_file_parent(const EntryTarget& t, const RepoPath& path) {
    if (t.parent) return *t.parent;
    const std::string_view text = path.as_str();
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return 0u;
    constexpr std::string_view missing = "scan add: parent directory node missing for nested add";
    auto ref = State::resolve_path(t.state, t.repository, text.substr(0, slash));
    if (!ref) return std::unexpected(with_context(std::move(ref.error()), missing));
    if (ref->repository != t.repository->context || ref->signature != t.state->signature())
        return std::unexpected(with_context(
            EngineError(varn_error_set::error(kind::InvalidPath{std::string(text.substr(0, slash))})), missing));
    return ref->node;
}

// The child of `parent` named `name` of the wanted kind, created with
// `flags` when there is none. Lookup and creation are one step under the
// creation lock, so scans that meet the same new path create one node.
std::expected<uint32_t, EngineError> find_or_create(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t parent, std::string_view name, uint64_t key,
                                                    uint16_t flags) {
    std::lock_guard lk(state::creation_lock(state.get()));
    auto found = State::find_child(state, repository, parent, key);
    if (found) {
        auto record = state->node(repository->reader, *found);
        if (record && (record->flags & (NodeFlags::File | NodeFlags::Link)) == (flags & NodeFlags::File)) return *found;
    } else if (!found.error().is<kind::NodeNotFound>()) {
        return std::unexpected(std::move(found.error()));
    }
    node::Node record{};
    record.flags = flags;
    record.name_hash = key;
    return state->allocate_node(repository->reader, parent, name, record);
}

// The content check, holding one of the scan's file permits while it runs.
Task<std::expected<state::FileCheck, EngineError>> checked_with_permit(state::WorkingTreeHandle tree, node::Node node,
                                                                       RepoPath path, uint64_t mtime_ms, uint64_t size,
                                                                       bool skip_record) {
    auto permit = co_await tree->file_permits->acquire();
    auto checking = tree->check(tree->files, node, std::move(path), mtime_ms, size, skip_record);
    co_return co_await std::move(checking);
}

}  // namespace

// ---- classification ----

Task<std::expected<std::optional<EntryChange>, EngineError>> classify_file_entry(const ScanRecord& record,
                                                                                 std::optional<node::Node> target,
                                                                                 std::optional<node::Node> base,
                                                                                 DiskEntry entry, RepoPath path) {
    if (!target) co_return EntryChange::New;
    const bool node_is_file = target->flags & NodeFlags::File;
    if (entry.directory) co_return node_is_file ? EntryChange::ChangedFromFile : EntryChange::Unchanged;
    if (!node_is_file) co_return EntryChange::ChangedToFile;
    const bool skip_record = !base || base->address.hash != target->address.hash;
    const auto& tree = record.tree;
    auto checking = checked_with_permit(tree, *target, path, state::modified_ms(entry.modified), entry.size,
                                        skip_record);
    auto checked = co_await std::move(checking);
    if (checked) co_return checked->changed ? EntryChange::Modified : EntryChange::Unchanged;
    // Builds write and delete files while a scan runs: a file gone (or no
    // longer a regular file) since it was listed is absent, not a failure.
    auto now = tree->root->lstat(path.as_str());
    if (!now) {
        const int code = now.error().raw_os_error();
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) co_return std::nullopt;
    } else if (varn_base::fs::entry_kind(now->st_mode) != varn_base::fs::EntryKind::File) {
        co_return std::nullopt;
    }
    co_return std::unexpected(std::move(checked.error()));
}

// ---- nested add ----

std::expected<void, EngineError> nested_add(EntryChange change, const RepoPath& path, bool is_directory,
                                            const EntryTarget& target, ChangeSink& sink, ScanCounters& counters,
                                            uint16_t filter_mask, const std::optional<RepoPath>& rename_source) {
    const bool valid_id = !node::ends_chain(target.id);
    const auto absent_dir = absent_side(target.repository, target.state, false);
    const auto absent_file = absent_side(target.repository, target.state, true);
    switch (change) {
        case EntryChange::Unchanged:
            if (rename_source) {
                auto walked = walk(rename_source, node_side(target), absent_file, path, filter_mask, FileAction::Move,
                                   sink);
                if (walked) counters.values[3].fetch_add(1);
                return walked;
            }
            counters.values[2].fetch_add(1);
            if (target.add_new && valid_id && target.node && (target.node->flags & NodeFlags::Dirty))
                return State::clear_dirty(target.state, target.repository, target.id);
            return {};
        case EntryChange::Modified: {
            if (target.add_new && valid_id)
                if (auto marked = State::update_node(target.state, target.repository, target.id,
                                                     rename_source ? NodeFlags::DirtyMove : NodeFlags::DirtyModify,
                                                     true);
                    !marked)
                    return marked;
            auto walked = walk(rename_source, node_side(target), absent_file, path, filter_mask,
                               rename_source ? FileAction::Move : FileAction::Keep, sink);
            if (walked) counters.values[3].fetch_add(1);
            return walked;
        }
        case EntryChange::New: {
            StateCursor to = is_directory ? absent_dir : absent_file;
            if (!is_directory && target.add_new) {
                auto parent = new_file_parent(target, path);
                if (!parent) return std::unexpected(std::move(parent.error()));
                const std::string_view name = path.file_name();
                auto made = find_or_create(target.state, target.repository, *parent, name, node_name_hash(name),
                                           NodeFlags::File | NodeFlags::DirtyAdd);
                if (!made)
                    return std::unexpected(with_context(std::move(made.error()), "scan add: failed to add new file node"));
                if (auto marked = State::update_node(target.state, target.repository, *parent, NodeFlags::Dirty, false);
                    !marked)
                    return marked;
                to.node = *made;
                to.flags = NodeFlags::File | NodeFlags::DirtyAdd;
            }
            auto walked = walk(std::nullopt, absent_dir, to, path, filter_mask, FileAction::Add, sink);
            if (walked) counters.added().fetch_add(1);
            return walked;
        }
        case EntryChange::ChangedToFile:
        case EntryChange::ChangedFromFile: {
            if (auto gone = walk(std::nullopt, node_side(target), absent_dir, path, filter_mask, FileAction::Delete,
                                 sink);
                !gone)
                return gone;
            return walk(std::nullopt, absent_dir, change == EntryChange::ChangedToFile ? absent_file : absent_dir, path,
                        filter_mask, FileAction::Add, sink);
        }
    }
    return {};
}

// ---- removed subtrees ----

std::expected<bool, EngineError> walk_removed_subtree(const StateHandle& state, const RepositoryHandle& repository,
                                                      const node::Node& node, const RepoPath& path, ChangeSink& sink,
                                                      uint32_t id, uint16_t filter_mask, uint8_t add_new) {
    // Directories entered and not reported yet, outermost first.
    std::vector<std::pair<uint32_t, RepoPath>> pending;
    auto report = [&](uint32_t at, const RepoPath& at_path) -> std::expected<void, EngineError> {
        if (add_new)
            if (auto marked = State::update_node(state, repository, at, NodeFlags::DirtyDelete, true); !marked)
                return marked;
        return state::report_deleted_node(repository, state, at, at_path, sink);
    };
    auto flush = [&]() -> std::expected<void, EngineError> {
        for (const auto& [at, at_path] : pending)
            if (auto sent = report(at, at_path); !sent) return sent;
        pending.clear();
        return {};
    };
    auto leaf = [&](uint32_t at, const RepoPath& at_path) -> std::expected<void, EngineError> {
        if (auto flushed = flush(); !flushed) return flushed;
        return report(at, at_path);
    };
    if (is_leaf(node.flags)) {
        if (auto done = leaf(id, path); !done) return std::unexpected(std::move(done.error()));
        return true;
    }

    struct Level {
        state::ChildCursor children;
        RepoPath path;
        size_t pending_length;
        bool visited = false;
        bool reported_any = false;
    };
    std::vector<Level> stack;
    auto enter = [&](uint32_t at, const RepoPath& at_path) -> std::expected<void, EngineError> {
        auto children = State::named_entries(state, repository, at);
        if (!children) return std::unexpected(std::move(children.error()));
        pending.emplace_back(at, at_path);
        stack.push_back(Level{std::move(*children), at_path, pending.size()});
        return {};
    };
    if (auto entered = enter(id, path); !entered) return std::unexpected(std::move(entered.error()));
    for (;;) {
        Level& top = stack.back();
        auto next = top.children.next();
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next) {
            top.visited = true;
            const auto& child = **next;
            RepoPath child_path = RepoPath::join(top.path, child.name);
            const bool leaf_child = is_leaf(child.record.flags);
            if (filter_mask && repository->excludes(child_path, !leaf_child, filter_mask)) continue;
            if (leaf_child) {
                if (auto done = leaf(child.id, child_path); !done) return std::unexpected(std::move(done.error()));
                top.reported_any = true;
                continue;
            }
            if (auto entered = enter(child.id, child_path); !entered) return std::unexpected(std::move(entered.error()));
            continue;
        }
        bool reported = true;
        if (!top.reported_any) {
            if (!top.visited) {
                if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
            } else {
                pending.resize(top.pending_length - 1);
                reported = false;
            }
        }
        stack.pop_back();
        if (stack.empty()) return reported;
        if (reported) stack.back().reported_any = true;
    }
}

// ---- the directory walk ----

namespace {

// One entry per name key: several disk names differing only in case (a
// case-sensitive file system) would each pair with the same node. The one
// spelled like the stored name wins, else the lowest in byte order; the
// others are left alone with a warning.
std::vector<DiskEntry> one_per_name_key(const ScanRecord& record, const ScanStepData& data,
                                        std::vector<DiskEntry> listing) {
    std::vector<std::pair<uint64_t, size_t>> keys;
    keys.reserve(listing.size());
    for (size_t i = 0; i < listing.size(); ++i) keys.emplace_back(listing[i].name_key, i);
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t> dropped(listing.size(), 0);
    bool any = false;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i + 1;
        while (j < keys.size() && keys[j].first == keys[i].first) ++j;
        if (j - i > 1) {
            any = true;
            std::optional<size_t> chosen;
            const auto& targets = data.target_entries();
            if (auto node = data.peek_target_last(keys[i].first))
                if (auto stored = State::node_name(targets.state, targets.repository, node->node))
                    for (size_t k = i; k < j; ++k)
                        if (listing[keys[k].second].name == *stored) chosen = keys[k].second;
            if (!chosen) {
                chosen = keys[i].second;
                for (size_t k = i + 1; k < j; ++k)
                    if (listing[keys[k].second].name < listing[*chosen].name) chosen = keys[k].second;
            }
            for (size_t k = i; k < j; ++k) {
                const size_t at = keys[k].second;
                if (at == *chosen) continue;
                dropped[at] = 1;
                varn_base::log::write(varn_base::log::kWarn, kLogTarget,
                                      "Skipping working-tree entry {} that differs only in case from {}",
                                      RepoPath::join(record.working_path, listing[at].name).as_str(),
                                      RepoPath::join(record.working_path, listing[*chosen].name).as_str());
            }
        }
        i = j;
    }
    if (!any) return listing;
    std::vector<DiskEntry> kept;
    kept.reserve(listing.size());
    for (size_t i = 0; i < listing.size(); ++i)
        if (!dropped[i]) kept.push_back(std::move(listing[i]));
    return kept;
}

ScanRecord sub_record(const ScanRecord& record, state::ScanPosition target, state::ScanPosition base, RepoPath path,
                      state::LinkMounts links, state::LinkPaths skip_paths) {
    return ScanRecord{std::move(target), std::move(base), std::move(path),   record.tree,
                      std::move(links),  std::move(skip_paths), record.filter_mask, record.add_new};
}

state::LinkPaths no_paths() { return std::make_shared<const std::vector<std::string>>(); }
state::LinkMounts no_mounts() { return std::make_shared<const std::vector<state::LinkMount>>(); }

}  // namespace

Task<std::expected<void, EngineError>> scan_add_directory(const ScanRecord& record, ScanStepData& data,
                                                          std::vector<DiskEntry> listing) {
    using Result = std::expected<void, EngineError>;
    const auto& targets = data.target_entries();
    const auto& bases = data.base_entries();
    auto& sink = data.sink();
    auto& counters = *data.counters();
    const uint16_t mask = record.filter_mask;
    const bool add_new = record.add_new;
    const auto& repo = record.target.repository;

    // The engine's own folder is never part of the tree (before the case
    // pairing: ".VARN" must not lose to ".varn").
    std::erase_if(listing, [](const DiskEntry& e) { return e.name == ".varn" || e.name == ".wyv"; });
    listing = one_per_name_key(record, data, std::move(listing));

    // Phase 1: every disk entry with a target child of its name.
    std::vector<size_t> pending_new;
    for (size_t i = 0; i < listing.size(); ++i) {
        const DiskEntry& e = listing[i];
        const RepoPath path = RepoPath::join(record.working_path, e.name);
        if (repo->excludes(path, e.directory, mask)) continue;
        auto matched = data.match_target_last(e.name_key);
        if (!matched) {
            pending_new.push_back(i);
            continue;
        }
        std::optional<state::diff::LoadedNode> base;
        uint32_t base_id = node::INVALID;
        if (auto b = data.find_base(e.name_key)) {
            auto loaded = state::diff::load_node(bases.repository, bases.state, record.base.path, b->node, 0);
            if (!loaded) co_return std::unexpected(std::move(loaded.error()));
            if (*loaded) {
                base = std::move(**loaded);
                base_id = b->node;
            }
        }
        auto loaded = state::diff::load_node(targets.repository, targets.state, record.target.path, matched->node, 0);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        if (!*loaded) continue;
        const state::diff::LoadedNode target = std::move(**loaded);
        const bool case_differs = target.path.file_name() != e.name;
        const uint16_t flags = target.record.flags;
        const bool node_file = flags & NodeFlags::File;
        const bool node_link = !node_file && (flags & NodeFlags::Link);
        const bool node_dir = !node_file && !node_link;
        EntryTarget place{target.record, record.target.node, targets.repository, targets.state, matched->node,
                          record.add_new};

        if (node_file && !e.directory) {
            if (add_new && node::ends_chain(base_id)) {
                auto reported = state::report_added_node(targets.repository, targets.state, path, sink,
                                                         counters.added(), matched->node, target.record, mask);
                if (!reported) co_return std::unexpected(std::move(reported.error()));
                continue;
            }
            auto change = co_await classify_file_entry(
                record, target.record, base ? std::optional<node::Node>(base->record) : std::nullopt, e, path);
            if (!change) co_return std::unexpected(std::move(change.error()));
            if (!*change) {
                // Vanished while read: as if never listed.
                data.unmatch_target(matched->node);
                continue;
            }
            auto added = nested_add(**change, path, false, place, sink, counters, mask,
                                    case_differs ? std::optional<RepoPath>(target.path) : std::nullopt);
            if (!added) co_return std::unexpected(std::move(added.error()));
        } else if (node_link && e.directory) {
            auto crossed = state::tree::cross_link(targets.repository, target.record);
            if (!crossed) co_return std::unexpected(std::move(crossed.error()));
            state::ScanPosition sub_target{crossed->repository, crossed->state, target.path, target.record.child};
            state::ScanPosition sub_base{crossed->repository, crossed->state,
                                         base ? base->path : RepoPath::root(), target.record.child};
            if (base && (base->record.flags & NodeFlags::Link) && !(base->record.flags & NodeFlags::File)) {
                auto base_crossed = state::tree::cross_link(bases.repository, base->record);
                if (!base_crossed) co_return std::unexpected(std::move(base_crossed.error()));
                sub_base = {base_crossed->repository, base_crossed->state, base->path, base->record.child};
            }
            co_await data.spawn_subdirectory(
                sub_record(record, std::move(sub_target), std::move(sub_base), path, record.links, no_paths()));
        } else if (node_dir && e.directory) {
            if (add_new && node::ends_chain(base_id)) {
                auto reported =
                    state::report_added_entry(targets.repository, targets.state, path, sink, counters.added(),
                                              matched->node);
                if (!reported) co_return std::unexpected(std::move(reported.error()));
            } else if (case_differs) {
                StateCursor to = base ? StateCursor{bases.repository, bases.state, base->record.address, base_id,
                                                    base->record.flags}
                                      : StateCursor::none(bases.repository, bases.state);
                auto moved = walk(target.path, node_side(place), std::move(to), path, mask, FileAction::Move, sink);
                if (!moved) co_return std::unexpected(std::move(moved.error()));
            }
            state::ScanPosition sub_target{targets.repository, targets.state, target.path, matched->node};
            state::ScanPosition sub_base{bases.repository, bases.state, base ? base->path : RepoPath::root(),
                                         base_id};
            state::LinkPaths skip = record.skip_paths;
            if (base && (base->record.flags & NodeFlags::Link) && !(base->record.flags & NodeFlags::File)) {
                auto base_crossed = state::tree::cross_link(bases.repository, base->record);
                if (!base_crossed) co_return std::unexpected(std::move(base_crossed.error()));
                sub_base = {base_crossed->repository, base_crossed->state, base->path, base->record.child};
                skip = no_paths();
            }
            co_await data.spawn_subdirectory(
                sub_record(record, std::move(sub_target), std::move(sub_base), path, record.links, std::move(skip)));
        } else {
            auto changed = nested_add(e.directory ? EntryChange::ChangedFromFile : EntryChange::ChangedToFile, path,
                                      e.directory, place, sink, counters, mask, std::nullopt);
            if (!changed) co_return std::unexpected(std::move(changed.error()));
        }
    }

    // Phase 2: target children gone from disk.
    for (const auto& gone : data.unmatched_targets()) {
        auto loaded = state::diff::load_node(targets.repository, targets.state, record.target.path, gone.node, mask);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        if (!*loaded) continue;
        const auto& node = **loaded;
        if (is_leaf(node.record.flags)) {
            if (add_new && (node.record.flags & NodeFlags::File) && !data.find_base(gone.name_hash)) {
                // Added in the target and gone again: the node goes.
                data.discard_later(gone.node);
                continue;
            }
            if (add_new)
                if (auto marked =
                        State::update_node(targets.state, targets.repository, gone.node, NodeFlags::DirtyDelete, true);
                    !marked)
                    co_return std::unexpected(std::move(marked.error()));
            EntryTarget place{node.record, std::nullopt, targets.repository, targets.state, gone.node, 0};
            auto walked = walk(std::nullopt, node_side(place), StateCursor::none(targets.repository, targets.state),
                               node.path, mask, FileAction::Delete, sink);
            if (!walked) co_return std::unexpected(std::move(walked.error()));
        } else {
            auto walked = walk_removed_subtree(targets.state, targets.repository, node.record, node.path, sink,
                                               gone.node, mask, record.add_new);
            if (!walked) co_return std::unexpected(std::move(walked.error()));
        }
    }

    // Phase 3: paths only the disk has.
    const auto& skip_paths = record.skip_paths ? *record.skip_paths : std::vector<std::string>{};
    for (size_t i : pending_new) {
        const DiskEntry& e = listing[i];
        const RepoPath path = RepoPath::join(record.working_path, e.name);
        EntryTarget place{std::nullopt, record.target.node, record.target.repository, record.target.state,
                          node::INVALID, record.add_new};
        if (node::ends_chain(record.target.node) && record.target.node != 0) place.parent.reset();
        if (!e.directory) {
            auto added = nested_add(EntryChange::New, path, false, place, sink, counters, mask, std::nullopt);
            if (!added) co_return std::unexpected(std::move(added.error()));
            continue;
        }
        if (std::find(skip_paths.begin(), skip_paths.end(), path.as_str()) != skip_paths.end()) continue;
        if (record.links) {
            auto mount = std::find_if(record.links->begin(), record.links->end(),
                                      [&](const state::LinkMount& m) { return m.path == path.as_str(); });
            if (mount != record.links->end()) {
                state::ScanPosition side{mount->repository, mount->state, path, mount->node};
                co_await data.spawn_subdirectory(sub_record(record, side, side, path, no_mounts(), no_paths()));
                continue;
            }
        }
        state::ScanPosition sub_base{record.base.repository, record.base.state, RepoPath::root(), node::INVALID};
        if (add_new) {
            auto made = find_or_create(record.target.state, record.target.repository, record.target.node, e.name,
                                       e.name_key, NodeFlags::DirtyAdd);
            if (!made)
                co_return std::unexpected(
                    with_context(std::move(made.error()), "scan add: failed to add new directory node"));
            auto reported = state::report_added_entry(record.target.repository, record.target.state, path, sink,
                                                      counters.added(), *made);
            if (!reported) co_return std::unexpected(std::move(reported.error()));
            if (auto marked = State::update_node(record.target.state, record.target.repository, record.target.node,
                                                 NodeFlags::Dirty, false);
                !marked)
                co_return std::unexpected(std::move(marked.error()));
            state::ScanPosition sub_target{record.target.repository, record.target.state, path, *made};
            co_await data.spawn_subdirectory(
                sub_record(record, std::move(sub_target), std::move(sub_base), path, record.links, record.skip_paths));
        } else {
            state::ScanPosition sub_target{record.target.repository, record.target.state, RepoPath::root(),
                                           node::INVALID};
            co_await data.spawn_subdirectory(
                sub_record(record, std::move(sub_target), std::move(sub_base), path, record.links, record.skip_paths));
            auto added = nested_add(EntryChange::New, path, true, place, sink, counters, mask, std::nullopt);
            if (!added) co_return std::unexpected(std::move(added.error()));
        }
    }
    co_return Result{};
}

}  // namespace varn_revision::stage
