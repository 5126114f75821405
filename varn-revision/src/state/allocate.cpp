// Node allocation: one slot chosen at a time per state, then the name, the
// record, the link under the parent and the file metadata entry, each under
// the lock of the block it touches.
#include "varn_base/log.hpp"
#include "varn_revision/state/state.hpp"

namespace varn_revision::state {

namespace {

// Takes a slot the way `grab_node_unused` does; INVALID when there is none.
// Returns the id and whether the block is full afterwards.
std::pair<uint32_t, bool> take_slot(node::NodeBlockData& data, uint64_t n) {
    const uint32_t id = node::grab_node_unused(data, n);
    const bool full = data.free_count() == 0 && data.used() == 512;
    return {id, id == node::INVALID || full};
}

// Sets the block's modified bit; true when this call set it.
bool set_modified(node::NodeBlockData& data) {
    const bool was = data.flags() & node::BlockFlags::Modified;
    data.set_flags(data.flags() | node::BlockFlags::Modified);
    return !was;
}

}  // namespace

std::expected<uint32_t, EngineError> State::choose_slot(const ContentReader& reader) {
    auto tree = deserialize_tree(reader);
    if (!tree) return std::unexpected(std::move(tree.error()));
    uint64_t head = tree->free_block_head();
    const uint64_t count = block_count();
    uint32_t id = node::INVALID;
    while (head < count && node::ends_chain(id)) {
        auto block = node_block(reader, head);
        if (!block) return std::unexpected(std::move(block.error()));
        auto& handle = *block;
        uint32_t next = 0;
        bool full = false, newly = false;
        {
            std::unique_lock lk(handle->lock());
            next = handle->data().next_free_block();
            std::tie(id, full) = take_slot(handle->data(), head);
            if (id != node::INVALID) newly = set_modified(handle->data());
        }
        if (id != node::INVALID) note_tree_change();
        if (newly) {
            mark_node_block_modified(handle, head);
            mark_modified();
        }
        if (full) {
            bool off_newly = false;
            {
                std::unique_lock tl(tree_mu_);
                if (tree_ && tree_->free_block_head() == head) {
                    tree_->set_free_block_head(next);
                    std::unique_lock lk(handle->lock());
                    handle->data().set_next_free_block(node::INVALID);
                    off_newly = set_modified(handle->data());
                }
            }
            if (off_newly) {
                mark_node_block_modified(handle, head);
                mark_modified();
            }
        }
        if (node::ends_chain(id)) head = next == head ? node::INVALID : next;
    }
    if (!node::ends_chain(id)) return id;

    if (auto last = last_block_with_space()) {
        auto& [n, handle] = *last;
        {
            std::unique_lock lk(handle->lock());
            id = take_slot(handle->data(), n).first;
            if (id != node::INVALID) set_modified(handle->data());
        }
        if (id != node::INVALID) {
            note_tree_change();
            mark_node_block_modified(handle, n);
            mark_modified();
            push_free_block(n, handle);
            return id;
        }
    }

    auto made = allocate_block();
    if (!made) return std::unexpected(std::move(made.error()));
    auto& [n, handle] = *made;
    {
        std::unique_lock lk(handle->lock());
        id = node::grab_node_unused(handle->data(), n);
        if (id != node::INVALID) set_modified(handle->data());
    }
    note_tree_change();
    if (id == node::INVALID)
        return std::unexpected(EngineError::internal("grab_node_unused returned INVALID on a freshly-allocated block"));
    mark_node_block_modified(handle, n);
    mark_modified();
    return id;
}

void State::give_back_slot(const ContentReader& reader, uint32_t id) {
    auto block = node_block(reader, node::block_of(id));
    if (!block) {
        varn_base::log::write(varn_base::log::kWarn, "varn_revision::state",
                              "Node {}, slot lost: its block could not be read back", id);
        return;
    }
    std::lock_guard permit(node_allocation_);
    bool newly = false;
    {
        std::unique_lock lk((*block)->lock());
        node::release_slot((*block)->data(), node::block_of(id), node::slot_of(id));
        newly = set_modified((*block)->data());
    }
    note_tree_change();
    if (newly) mark_node_block_modified(*block, node::block_of(id));
}

std::expected<uint32_t, EngineError> State::allocate_node(const ContentReader& reader, uint32_t parent,
                                                          std::string_view name, node::Node record) {
    if (auto tree = deserialize_tree(reader); !tree) return std::unexpected(std::move(tree.error()));
    auto parent_block = node_block(reader, node::block_of(parent));
    if (!parent_block) return std::unexpected(std::move(parent_block.error()));
    if ((*parent_block)->get_node(node::slot_of(parent)).flags & node::kDiscardedFlag)
        return std::unexpected(EngineError::internal("cannot add a child to a discarded node"));

    std::expected<uint32_t, EngineError> chosen = [&] {
        std::lock_guard permit(node_allocation_);
        return choose_slot(reader);
    }();
    if (!chosen) return chosen;
    const uint32_t id = *chosen;
    const uint64_t n = node::block_of(id);

    // The record is whole (parent and name) before the node is linked.
    auto block = name_table(reader, n);
    if (!block) {
        give_back_slot(reader, id);
        return std::unexpected(std::move(block.error()));
    }
    auto& handle = *block;
    bool newly = false;
    {
        std::unique_lock lk(handle->lock());
        auto pushed = handle->names().push_name(handle->data(), name, 0, 0);
        if (!pushed) {
            lk.unlock();
            give_back_slot(reader, id);
            return std::unexpected(
                varn_error_set::forward_error<EngineError>(std::move(pushed.error()), "Storing new node name"));
        }
        record.parent = parent;
        record.name_offset = pushed->first;
        record.name_length = pushed->second;
        handle->data().set_node(node::slot_of(id), record);
        newly = set_modified(handle->data());
    }
    note_tree_change();
    if (newly) mark_node_block_modified(handle, n);

    // Link as the first child; another writer of the parent may have moved
    // its first child meanwhile, then the link is tried again.
    auto& pb = *parent_block;
    for (;;) {
        const uint32_t first = pb->get_node(node::slot_of(parent)).child;
        {
            std::unique_lock lk(handle->lock());
            node::Node r = handle->data().node(node::slot_of(id));
            r.sibling = first;
            handle->data().set_node(node::slot_of(id), r);
            handle->data().set_flags(handle->data().flags() | node::BlockFlags::Modified);
        }
        note_tree_change();
        bool linked = false, parent_newly = false;
        {
            std::unique_lock lk(pb->lock());
            node::Node p = pb->data().node(node::slot_of(parent));
            if (p.child == first) {
                p.child = id;
                pb->data().set_node(node::slot_of(parent), p);
                parent_newly = set_modified(pb->data());
                linked = true;
            }
        }
        if (!linked) continue;
        note_tree_change();
        if (parent_newly) mark_node_block_modified(pb, node::block_of(parent));
        break;
    }

    auto meta = file_metadata_block(reader, n);
    if (!meta) return std::unexpected(std::move(meta.error()));
    bool meta_newly = false;
    {
        std::unique_lock lk((*meta)->lock());
        auto& fm = (*meta)->block();
        NodeFileMetadata entry = file_metadata_entry(fm, node::slot_of(id));
        if (!entry.metadata().is_zero()) {
            entry.set_metadata({});
            set_file_metadata_entry(fm, node::slot_of(id), entry);
            const uint32_t flags = file_metadata_flags(fm);
            meta_newly = !(flags & 1);
            le::store_u32(fm.bytes().data(), flags | 1);
        }
    }
    if (meta_newly) mark_file_metadata_block_modified(*meta, n);
    return id;
}

}  // namespace varn_revision::state
