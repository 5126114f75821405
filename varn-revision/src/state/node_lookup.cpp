// Lookups that sit beside the tree walks: the named iteration, the dirty
// mark under its lookup name, a node block read past the state's tables, and
// a non-destructive read of the link list.
#include "varn_revision/state/tree.hpp"

namespace varn_revision::state {

std::expected<ChildCursor, EngineError> State::named_entries(const StateHandle& state,
                                                             const RepositoryHandle& repository, uint32_t node) {
    return ChildCursor::start(state, repository, node);
}

std::expected<void, EngineError> State::update_node(const StateHandle& state, const RepositoryHandle& repository,
                                                    uint32_t node, uint16_t flags, bool force) {
    return mark_dirty(state, repository, node, flags, force);
}

std::shared_ptr<NodeBlockHandle> State::fetch_node_block(const StateHandle& state, const RepositoryHandle& repository,
                                                         uint64_t n) {
    const ContentReader& reader = repository->reader;
    auto tree = state->deserialize_tree(reader);
    if (!tree || n >= tree->block_count()) return nullptr;
    auto list = read_block_list(reader, tree->node_block_list_hash(), tree->block_count());
    if (!list) return nullptr;
    std::shared_ptr<const NameTable> legacy;
    LegacyNamesSource legacy_source = [&]() -> std::expected<const NameTable*, EngineError> {
        auto table = state->legacy_name_table(reader);
        if (!table) return std::unexpected(std::move(table.error()));
        legacy = std::move(*table);
        return legacy.get();
    };
    auto loaded = read_node_block(reader, block_list_entry(*list, n), n, legacy_source);
    if (!loaded) return nullptr;
    if (!loaded->names) {
        auto names = read_block_names(reader, loaded->data->name_table_hash());
        if (!names) return nullptr;
        loaded->names = std::move(*names);
    }
    return std::make_shared<NodeBlockHandle>(std::move(loaded->data), std::move(loaded->names));
}

std::expected<std::vector<LinkEntry>, EngineError> State::read_links(const ContentReader& reader) {
    {
        std::shared_lock lk(tree_mu_);
        if (links_) return *links_;
    }
    return read_stored_links(reader);
}

}  // namespace varn_revision::state
