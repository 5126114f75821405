#pragma once
// The state's loads and its serialization as runtime tasks. The State's
// synchronous operations stay the one implementation: each task here answers
// what is already in memory at once, without leaving the task, and otherwise
// runs the synchronous operation as a job on the runtime's blocking pool
// (which is where the content seam may block) and awaits it. No lock is held
// across the await; the job holds its own share of the state and a copy of
// the seam, so a task that is cancelled while it waits leaves a job that
// ends by itself and changes the state only as the synchronous call would.
// A job that panics is reported as `Internal` "Task failure".
#include <cstdint>
#include <expected>
#include <memory>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/state/state.hpp"

namespace varn_revision::state::tasks {

using BlockHandle = std::shared_ptr<NodeBlockHandle>;
using MetadataHandle = std::shared_ptr<FileMetadataHandle>;

varn_base::Task<std::expected<StateHandle, EngineError>> read_state_data(ContentReader reader,
                                                                         varn_base::Hash signature);
varn_base::Task<std::expected<TreeRecord, EngineError>> deserialize_tree(StateHandle state, ContentReader reader);
varn_base::Task<std::expected<BlockHandle, EngineError>> node_block(StateHandle state, ContentReader reader,
                                                                   uint64_t n);
// Block n with its names read.
varn_base::Task<std::expected<BlockHandle, EngineError>> name_table(StateHandle state, ContentReader reader,
                                                                   uint64_t n);
// Block n when the tree lists it and it loads; null for every failure.
varn_base::Task<BlockHandle> try_node_block(StateHandle state, ContentReader reader, uint64_t n);
varn_base::Task<std::expected<MetadataHandle, EngineError>> file_metadata_block(StateHandle state,
                                                                               ContentReader reader, uint64_t n);
varn_base::Task<std::expected<varn_base::Hash, EngineError>> serialize(StateHandle state, ContentReader reader,
                                                                       immutable::ContentWriter writer,
                                                                       size_t width = State::kSerializeWidth);

}  // namespace varn_revision::state::tasks
