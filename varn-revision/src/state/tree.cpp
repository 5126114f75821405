#include "varn_revision/state/tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn_base/log.hpp"
#include "varn_base/loop_check.hpp"
#include "varn_revision/name_hash.hpp"

namespace varn_revision::state {

namespace {
namespace kind = varn_error_set::kind;

constexpr bool is_file(uint16_t flags) noexcept { return flags & 0x1; }
constexpr bool is_link(uint16_t flags) noexcept { return flags & 0x2; }

EngineError crossing_limit() {
    return EngineError::from_error(fmt::format("Link crossing limit of {} reached", kMaxLinkCrossings));
}

// Reads one chain member through the held block, fetching another block
// only when the id leaves it.
// Makes `held` block n, loading it unless it is held already.
std::expected<void, EngineError> hold_block(const StateHandle& state, const RepositoryHandle& repository,
                                            std::shared_ptr<NodeBlockHandle>& held, uint64_t& held_number,
                                            uint64_t n) {
    if (held && held_number == n) return {};
    auto block = state->node_block(repository->reader, n);
    if (!block) return std::unexpected(std::move(block.error()));
    held = std::move(*block);
    held_number = n;
    return {};
}

std::expected<node::Node, EngineError> read_via(const StateHandle& state, const RepositoryHandle& repository,
                                                std::shared_ptr<NodeBlockHandle>& held, uint64_t& held_number,
                                                uint32_t id) {
    if (auto ok = hold_block(state, repository, held, held_number, node::block_of(id)); !ok)
        return std::unexpected(std::move(ok.error()));
    return held->get_node(node::slot_of(id));
}

std::expected<std::vector<uint32_t>, EngineError> child_ids_at(const StateHandle& state,
                                                               const RepositoryHandle& repository, uint32_t id,
                                                               uint32_t crossings);
std::expected<NodeRef, EngineError> resolve_from_at(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t start, std::string_view path, uint32_t crossings);
std::expected<ResolvedChildren, EngineError> resolve_link_at(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t id,
                                                             bool include_deleted, bool follow_link,
                                                             uint32_t crossings);

std::expected<std::vector<uint32_t>, EngineError> child_ids_at(const StateHandle& state,
                                                               const RepositoryHandle& repository, uint32_t id,
                                                               uint32_t crossings) {
    auto record = state->node(repository->reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (is_link(record->flags)) {
        if (crossings >= kMaxLinkCrossings) return std::unexpected(crossing_limit());
        auto crossed = tree::cross_link(repository, *record);
        if (!crossed) return std::unexpected(std::move(crossed.error()));
        return child_ids_at(crossed->state, crossed->repository, record->child, crossings + 1);
    }
    std::vector<uint32_t> out;
    if (is_file(record->flags)) return out;
    node::ChildWalkCheck check(id);
    for (uint32_t at = record->child; !node::ends_chain(at);) {
        auto child = state->node(repository->reader, at);
        if (!child) return std::unexpected(std::move(child.error()));
        if (auto ok = node::check_parent(*child, at, id, check); !ok) return std::unexpected(std::move(ok.error()));
        out.push_back(at);
        at = child->sibling;
    }
    return out;
}

std::expected<NodeRef, EngineError> resolve_from_at(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t start, std::string_view path, uint32_t crossings) {
    uint32_t current = start;
    size_t pos = 0;
    // An empty range resolves to the start node; a trailing '/' ends the range.
    while (pos < path.size()) {
        const size_t slash = path.find('/', pos);
        const std::string_view component =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        pos = slash == std::string_view::npos || slash + 1 >= path.size() ? path.size() : slash + 1;
        auto found = State::find_child(state, repository, current, node_name_hash(component));
        if (!found) return std::unexpected(std::move(found.error()));
        current = *found;
        if (pos >= path.size()) break;
        auto record = state->node(repository->reader, current);
        if (!record) return std::unexpected(std::move(record.error()));
        if (is_link(record->flags)) {
            if (crossings >= kMaxLinkCrossings) return std::unexpected(crossing_limit());
            auto crossed = tree::cross_link(repository, *record);
            if (!crossed) return std::unexpected(std::move(crossed.error()));
            return resolve_from_at(crossed->state, crossed->repository, record->child, path.substr(pos), crossings + 1);
        }
    }
    return NodeRef{current, repository->context, state->signature()};
}

std::expected<ResolvedChildren, EngineError> resolve_link_at(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t id,
                                                             bool include_deleted, bool follow_link,
                                                             uint32_t crossings) {
    ResolvedChildren out{{}, repository, state};
    if (id == node::INVALID) return out;
    auto record = state->node(repository->reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (is_file(record->flags)) return out;
    if (is_link(record->flags)) {
        if (!follow_link) return out;
        if (crossings >= kMaxLinkCrossings) return std::unexpected(crossing_limit());
        auto crossed = tree::cross_link(repository, *record);
        if (!crossed)
            return std::unexpected(
                EngineError(varn_error_set::foreign_error(std::move(crossed.error()), "Link error")));
        return resolve_link_at(crossed->state, crossed->repository, record->child, include_deleted, follow_link,
                               crossings + 1);
    }
    auto entries = State::node_entries(state, repository, id);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (;;) {
        auto next = entries->next();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        const auto& [child, rec] = **next;
        if (!include_deleted && (rec.flags & 0x90) == 0x90) continue;
        out.entries.push_back({rec.name_hash, child});
    }
    return out;
}

}  // namespace

std::shared_ptr<const StateRepository> StateRepository::for_context(const std::shared_ptr<const StateRepository>& from,
                                                                    const Id16& context) {
    auto linked = std::make_shared<StateRepository>(*from);
    linked->context = context;
    return linked;
}

bool StateRepository::excludes(const util::RepoPath& path, bool is_dir, uint16_t mask) const {
    if (!filter) return false;
    const auto selector = static_cast<uint8_t>(mask & 0x3);
    if (send_exclude) return filter->matches_and_report(path, is_dir, selector, send_exclude);
    return filter->matches(path, is_dir, selector);
}

std::expected<std::optional<std::pair<uint32_t, node::Node>>, EngineError> NodeEntries::next() {
    if (node::ends_chain(next_)) return std::nullopt;
    const uint32_t id = next_;
    auto record = read_via(state_, repository_, block_, block_number_, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto ok = node::check_parent(*record, id, check_.directory, check_); !ok) {
        next_ = node::INVALID;
        return std::unexpected(std::move(ok.error()));
    }
    next_ = record->sibling;
    return std::pair{id, *record};
}

std::expected<ChildCursor, EngineError> ChildCursor::start(const StateHandle& state, const RepositoryHandle& repository,
                                                           uint32_t node) {
    auto entries = State::node_entries(state, repository, node);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return ChildCursor(std::move(*entries));
}

std::expected<std::optional<ChildCursor::Child>, EngineError> ChildCursor::next() {
    for (;;) {
        auto step = entries_.next();
        if (!step) return std::unexpected(std::move(step.error()));
        if (!*step) return std::nullopt;
        auto [id, record] = **step;
        // The held block is the child's; its names are loaded on first need.
        std::shared_ptr<NodeBlockHandle> block = entries_.block_;
        if (!block->names_loaded()) {
            auto loaded = entries_.state_->name_table(entries_.repository_->reader, node::block_of(id));
            if (!loaded) return std::unexpected(std::move(loaded.error()));
            block = std::move(*loaded);
        }
        auto name = block->node_name(node::slot_of(id));
        if (!name) {
            varn_base::log::write(varn_base::log::kWarn, "varn_revision::state",
                                  "Skipping node {} with invalid name: {}", id, name.error().to_string());
            continue;
        }
        return Child{id, record, std::move(*name)};
    }
}

namespace {

// The chain walk of a lookup without an index: stops at the first match.
std::expected<uint32_t, EngineError> walk_for_child(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t parent, uint64_t name_hash) {
    std::shared_ptr<NodeBlockHandle> held;
    uint64_t held_number = 0;
    auto record = read_via(state, repository, held, held_number, parent);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->flags & 0x3) return varn_error_set::fail(kind::NodeNotFound{});
    node::ChildWalkCheck check(parent);
    for (uint32_t at = record->child; !node::ends_chain(at);) {
        if (auto ok = hold_block(state, repository, held, held_number, node::block_of(at)); !ok)
            return std::unexpected(std::move(ok.error()));
        // Siblings usually share a block: walk them under one hold of its lock.
        std::shared_lock lk(held->lock());
        do {
            const node::Node child = held->data().node(node::slot_of(at));
            if (auto ok = node::check_parent(child, at, parent, check); !ok)
                return std::unexpected(std::move(ok.error()));
            if (child.name_hash == name_hash) return at;
            at = child.sibling;
        } while (!node::ends_chain(at) && node::block_of(at) == held_number);
    }
    return varn_error_set::fail(kind::NodeNotFound{});
}

// Walks on from where `previous` (null: nothing yet) ended until the name is
// found and the prefix has at least doubled, or the chain ends, and builds
// the longer prefix. A broken chain or a block that cannot be read gives its
// failure (or the match found before it) and no new prefix.
std::expected<uint32_t, EngineError> extend_prefix(const StateHandle& state, const RepositoryHandle& repository,
                                                   uint32_t parent, uint64_t name_hash,
                                                   const std::shared_ptr<const ChildPrefix>& previous,
                                                   std::shared_ptr<ChildPrefix>& next) {
    std::shared_ptr<NodeBlockHandle> held;
    uint64_t held_number = 0;
    next = previous ? std::make_shared<ChildPrefix>(*previous) : std::make_shared<ChildPrefix>();
    if (!previous) {
        auto record = read_via(state, repository, held, held_number, parent);
        if (!record) return std::unexpected(std::move(record.error()));
        next->check = node::ChildWalkCheck(parent);
        next->resume = record->flags & 0x3 ? node::INVALID : record->child;
    }
    // Doubling keeps the copying of prefixes linear in the chain's length.
    const size_t target = std::max<size_t>(2 * next->walked, 64);
    std::optional<uint32_t> hit;
    uint32_t at = next->resume;
    const auto wanted = [&] { return !hit || next->walked < target; };
    while (!node::ends_chain(at) && wanted()) {
        if (auto ok = hold_block(state, repository, held, held_number, node::block_of(at)); !ok) {
            next.reset();
            if (hit) return *hit;
            return std::unexpected(std::move(ok.error()));
        }
        std::shared_lock lk(held->lock());
        do {
            const node::Node child = held->data().node(node::slot_of(at));
            if (auto ok = node::check_parent(child, at, parent, next->check); !ok) {
                next.reset();
                if (hit) return *hit;
                return std::unexpected(std::move(ok.error()));
            }
            next->first.add_first(child.name_hash, at);
            ++next->walked;
            if (!hit && child.name_hash == name_hash) hit = at;
            at = child.sibling;
        } while (!node::ends_chain(at) && node::block_of(at) == held_number && wanted());
    }
    next->resume = at;
    if (hit) return *hit;
    return varn_error_set::fail(kind::NodeNotFound{});
}

}  // namespace

std::expected<uint32_t, EngineError> State::find_child(const StateHandle& state, const RepositoryHandle& repository,
                                                       uint32_t parent, uint64_t name_hash) {
    ChildIndex& index = state->child_index_;
    // Read before anything the lookup reads: an index built from those
    // records is only kept when no change came since.
    const uint64_t epoch = index.epoch();
    auto found = index.lookup(parent, epoch);
    if (found.prefix) {
        if (auto id = found.prefix->first.find(name_hash)) return *id;
        if (found.prefix->complete()) return varn_error_set::fail(kind::NodeNotFound{});
    } else if (!found.seen) {
        return walk_for_child(state, repository, parent, name_hash);
    }
    std::shared_ptr<ChildPrefix> next;
    auto result = extend_prefix(state, repository, parent, name_hash, found.prefix, next);
    if (next) index.publish(parent, epoch, found.prefix, std::move(next));
    return result;
}

void State::note_tree_change() noexcept { child_index_.invalidate(); }

std::expected<std::vector<uint32_t>, EngineError> State::child_ids(const StateHandle& state,
                                                                   const RepositoryHandle& repository, uint32_t node) {
    return child_ids_at(state, repository, node, 0);
}

std::expected<NodeEntries, EngineError> State::node_entries(const StateHandle& state,
                                                            const RepositoryHandle& repository, uint32_t node) {
    return NodeEntries::start(state, repository, node);
}

std::expected<NodeEntries, EngineError> NodeEntries::start(const StateHandle& state, const RepositoryHandle& repository,
                                                           uint32_t node) {
    if (node == node::INVALID) return NodeEntries(state, repository, node, node::INVALID);
    auto record = state->node(repository->reader, node);
    if (!record) return std::unexpected(std::move(record.error()));
    NodeEntries entries(state, repository, node, record->child);
    if (!node::ends_chain(record->child)) {
        auto block = state->node_block(repository->reader, node::block_of(record->child));
        if (!block) return std::unexpected(std::move(block.error()));
        entries.block_ = std::move(*block);
        entries.block_number_ = node::block_of(record->child);
    }
    return entries;
}

std::expected<NodeRef, EngineError> State::resolve_path_from(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t start,
                                                             std::string_view path) {
    return resolve_from_at(state, repository, start, path, 0);
}

std::expected<NodeRef, EngineError> State::resolve_path(const StateHandle& state, const RepositoryHandle& repository,
                                                        std::string_view path) {
    return resolve_from_at(state, repository, 0, path, 0);
}

std::expected<uint32_t, EngineError> State::find_enclosing_link(const StateHandle& state,
                                                               const RepositoryHandle& repository,
                                                               std::string_view path,
                                                               const std::array<uint8_t, 16>& target) {
    std::string_view range = path;
    for (;;) {
        // Drop the last component: the range ends at its last '/' (so a
        // trailing '/' drops nothing but itself), or becomes empty.
        const size_t cut = range.rfind('/');
        range = cut == std::string_view::npos ? std::string_view() : range.substr(0, cut);
        if (range.empty()) return varn_error_set::fail(kind::NodeNotFound{});
        auto ref = resolve_path(state, repository, range);
        if (!ref || ref->node == 0 || ref->node == node::INVALID) continue;
        if (ref->repository != repository->context || ref->signature != state->signature()) continue;
        auto record = state->node(repository->reader, ref->node);
        if (!record) continue;
        if (is_link(record->flags) && record->address.context.bytes == target) return ref->node;
    }
}

std::expected<ResolvedChildren, EngineError> State::resolve_link(const StateHandle& state,
                                                                 const RepositoryHandle& repository, uint32_t node,
                                                                 bool include_deleted, bool follow_link) {
    return resolve_link_at(state, repository, node, include_deleted, follow_link, 0);
}

std::expected<std::string, EngineError> State::node_path(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint32_t node) {
    std::vector<uint32_t> chain;
    // A parent chain that loops is stored damage: Brent's check ends it.
    varn_base::LoopCheck<uint32_t> loop;
    for (uint32_t at = node; !node::ends_chain(at);) {
        if (loop.revisits(at))
            return varn_error_set::fail(kind::InvalidNodeHierarchy{at, chain.empty() ? at : chain.back(), at});
        chain.push_back(at);
        auto record = state->node(repository->reader, at);
        if (!record) return std::unexpected(std::move(record.error()));
        at = record->parent;
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Every failure of the name step carries "Node name"; a block that
        // cannot be loaded keeps its kind.
        auto block = state->name_table(repository->reader, node::block_of(*it));
        if (!block) return std::unexpected(varn_error_set::forward_error<EngineError>(std::move(block.error()), "Node name"));
        auto name = (*block)->node_name(node::slot_of(*it));
        if (!name)
            return std::unexpected(EngineError(varn_error_set::foreign_error(std::move(name.error()), "Node name")));
        if (name->empty()) continue;
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out += *name;
    }
    return out;
}

namespace tree {

std::expected<Crossing, EngineError> cross_link(const RepositoryHandle& repository, const node::Node& link) {
    Id16 context{};
    std::copy(link.address.context.bytes.begin(), link.address.context.bytes.end(), context.begin());
    auto linked = StateRepository::for_context(repository, context);
    auto state = State::read_state_data(linked->reader, link.address.hash);
    if (!state) return std::unexpected(std::move(state.error()));
    return Crossing{std::move(linked), std::move(*state)};
}

}  // namespace tree

std::expected<std::string, EngineError> State::node_name(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint32_t node) {
    auto block = state->name_table(repository->reader, node::block_of(node));
    if (!block) return std::unexpected(std::move(block.error()));
    auto name = (*block)->node_name(node::slot_of(node));
    if (!name) return std::unexpected(EngineError(varn_error_set::foreign_error(std::move(name.error()), "Node name")));
    return std::move(*name);
}

namespace {

struct Marking {
    uint16_t marker, kept, taken, always;
    bool widen;
};

// Sets the block's modified bit; registers the block (and marks the state)
// when this call set it.
void register_change(const StateHandle& state, const std::shared_ptr<NodeBlockHandle>& block, uint64_t n,
                     bool was_set) {
    if (was_set) return;
    state->mark_node_block_modified(block, n);
    state->mark_modified();
}

std::expected<void, EngineError> mark(const StateHandle& state, const RepositoryHandle& repository, uint32_t id,
                                      uint16_t req, bool force, const Marking& m) {
    for (uint32_t cur = id; !node::ends_chain(cur);) {
        const uint64_t n = node::block_of(cur);
        auto block = state->node_block(repository->reader, n);
        if (!block) return std::unexpected(std::move(block.error()));
        uint32_t parent = 0;
        bool was_set = false;
        {
            std::unique_lock lk((*block)->lock());
            auto& data = (*block)->data();
            node::Node rec = data.node(node::slot_of(cur));
            if (!force && (rec.flags & req) == req) return {};
            if (m.widen) {
                if ((rec.flags & 0x410) == 0x410) req |= 0x410;
                if ((rec.flags & 0xC10) == 0xC10) req |= 0xC10;
            }
            rec.flags = static_cast<uint16_t>((rec.flags & m.kept) | (req & m.taken) | m.always);
            data.set_node(node::slot_of(cur), rec);
            parent = rec.parent;
            was_set = data.flags() & node::BlockFlags::Modified;
            data.set_flags(data.flags() | node::BlockFlags::Modified);
        }
        register_change(state, *block, n, was_set);
        cur = parent;
        req = m.marker;
        force = false;
    }
    auto root = state->node_block(repository->reader, 0);
    if (!root) return std::unexpected(std::move(root.error()));
    bool was_set = false;
    {
        std::unique_lock lk((*root)->lock());
        auto& data = (*root)->data();
        was_set = data.flags() & node::BlockFlags::Modified;
        data.set_flags(data.flags() | node::BlockFlags::Modified);
    }
    register_change(state, *root, 0, was_set);
    return {};
}

std::expected<bool, EngineError> any_child_with(const StateHandle& state, const RepositoryHandle& repository,
                                                uint32_t node, uint16_t bit) {
    auto ids = State::child_ids(state, repository, node);
    if (!ids)
        return std::unexpected(EngineError(varn_error_set::foreign_error(std::move(ids.error()), "Node not found")));
    for (uint32_t id : *ids) {
        auto rec = state->node(repository->reader, id);
        if (!rec)
            return std::unexpected(
                EngineError(varn_error_set::foreign_error(std::move(rec.error()), "Node not found")));
        if (rec->flags & bit) return true;
    }
    return false;
}

}  // namespace

std::expected<void, EngineError> State::mark_dirty(const StateHandle& state, const RepositoryHandle& repository,
                                                   uint32_t node, uint16_t flags, bool force) {
    return mark(state, repository, node, flags, force, {0x08, 0xFC17, 0x03E8, 0, false});
}

std::expected<void, EngineError> State::mark_staged(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t node, uint16_t flags, bool force) {
    return mark(state, repository, node, flags, force, {0x10, 0x800F, 0x7FE0, 0x10, true});
}

std::expected<bool, EngineError> State::any_child_dirty(const StateHandle& state, const RepositoryHandle& repository,
                                                        uint32_t node) {
    return any_child_with(state, repository, node, 0x08);
}

std::expected<bool, EngineError> State::any_child_staged(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint32_t node) {
    return any_child_with(state, repository, node, 0x10);
}

std::expected<void, EngineError> State::report_delta_entries(
    const StateHandle& state, const RepositoryHandle& repository,
    const std::function<void(varn::VarnRevisionInfoDeltaEventData&&)>& send) {
    auto bytes = state->read_delta_block(repository->reader);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    StateHandle parent;
    for (const DeltaEntry& e : decode_delta_block(*bytes)) {
        const bool removal = e.action == 2;
        if (removal && !parent) {
            auto read = State::read_state_data(repository->reader, state->parent());
            if (!read) return std::unexpected(std::move(read.error()));
            parent = std::move(*read);
        }
        const StateHandle& holder = removal ? parent : state;
        auto path = node_path(holder, repository, e.node_id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto record = holder->node(repository->reader, e.node_id);
        if (!record) return std::unexpected(std::move(record.error()));
        send(delta_event_from_entry(*path, e, record->flags & 0x1, removal ? 0 : record->size));
    }
    return {};
}

std::expected<std::optional<StateHandle>, EngineError> NodeRef::load_state(const NodeRef& ref, const StateHandle& state,
                                                                           const RepositoryHandle& repository) {
    if (ref.node == node::INVALID) return std::nullopt;
    if (ref.repository == repository->context && ref.signature == state->signature()) return state;
    auto linked = StateRepository::for_context(repository, ref.repository);
    auto read = State::read_state_data(linked->reader, ref.signature);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<StateHandle>(std::move(*read));
}

}  // namespace varn_revision::state
