#include "varn_revision/state/state_tasks.hpp"

#include "varn_base/runtime.hpp"

namespace varn_revision::state::tasks {

namespace {

namespace rt = varn_base::runtime;
using varn_base::Task;

// Runs `job` on the blocking pool; a job that did not end with a value is
// "Task failure".
template <class T, class F>
Task<std::expected<T, EngineError>> on_blocking_pool(F job) {
    auto handle = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(handle);
    if (!joined) co_return std::unexpected(EngineError::internal("Task failure"));
    co_return std::move(*joined);
}

}  // namespace

Task<std::expected<StateHandle, EngineError>> read_state_data(ContentReader reader, varn_base::Hash signature) {
    if (signature.is_zero()) co_return State::empty();
    auto job = on_blocking_pool<StateHandle>(
        [reader = std::move(reader), signature] { return State::read_state_data(reader, signature); });
    auto done = co_await std::move(job);
    co_return done;
}

Task<std::expected<TreeRecord, EngineError>> deserialize_tree(StateHandle state, ContentReader reader) {
    if (auto tree = state->loaded_tree()) co_return *tree;
    auto job = on_blocking_pool<TreeRecord>(
        [state = std::move(state), reader = std::move(reader)] { return state->deserialize_tree(reader); });
    auto done = co_await std::move(job);
    co_return done;
}

Task<std::expected<BlockHandle, EngineError>> node_block(StateHandle state, ContentReader reader, uint64_t n) {
    if (auto live = state->loaded_node_block(n)) co_return live;
    auto job = on_blocking_pool<BlockHandle>(
        [state = std::move(state), reader = std::move(reader), n] { return state->node_block(reader, n); });
    auto done = co_await std::move(job);
    co_return done;
}

Task<std::expected<BlockHandle, EngineError>> name_table(StateHandle state, ContentReader reader, uint64_t n) {
    if (auto live = state->loaded_node_block(n); live && live->names_loaded()) co_return live;
    auto job = on_blocking_pool<BlockHandle>(
        [state = std::move(state), reader = std::move(reader), n] { return state->name_table(reader, n); });
    auto done = co_await std::move(job);
    co_return done;
}

Task<BlockHandle> try_node_block(StateHandle state, ContentReader reader, uint64_t n) {
    auto tree_load = deserialize_tree(state, reader);
    auto tree = co_await std::move(tree_load);
    if (!tree) co_return nullptr;
    if (n >= tree->block_count()) co_return nullptr;
    auto block_load = node_block(state, reader, n);
    auto block = co_await std::move(block_load);
    if (!block) co_return nullptr;
    co_return *block;
}

Task<std::expected<MetadataHandle, EngineError>> file_metadata_block(StateHandle state, ContentReader reader,
                                                                    uint64_t n) {
    if (auto live = state->loaded_file_metadata_block(n)) co_return live;
    auto job = on_blocking_pool<MetadataHandle>([state = std::move(state), reader = std::move(reader), n] {
        return state->file_metadata_block(reader, n);
    });
    auto done = co_await std::move(job);
    co_return done;
}

Task<std::expected<varn_base::Hash, EngineError>> serialize(StateHandle state, ContentReader reader,
                                                            immutable::ContentWriter writer, size_t width) {
    if (!state->is_modified()) co_return state->signature();
    auto job = on_blocking_pool<varn_base::Hash>(
        [state = std::move(state), reader = std::move(reader), writer = std::move(writer), width] {
            return state->serialize(reader, writer, width);
        });
    auto done = co_await std::move(job);
    co_return done;
}

}  // namespace varn_revision::state::tasks
