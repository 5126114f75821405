#pragma once
// Changes handed from a walk or a diff to a consumer task through a bounded
// channel, so that a large diff never sits in memory as a whole: a full
// channel holds the producer until the consumer takes a change, and a
// consumer that drops (or closes) its receiver ends the producer with "Diff
// receiver dropped" at its next change.
//
// Walks and diffs run synchronously, so the producer runs as a job on the
// blocking pool; the sink waits there, never on a worker thread.
#include <cstddef>
#include <expected>
#include <functional>

#include "varn_base/channel.hpp"
#include "varn_base/runtime.hpp"
#include "varn_revision/state/walk.hpp"

namespace varn_revision::state {

// A sink that sends each change into the channel of `sender`, waiting while
// it is full. Must not be used on a runtime worker thread.
ChangeSink channel_sink(ChangeSender sender);

// Whatever reports changes to the sink it is given: a walk, a diff.
using ChangeProducer = std::function<std::expected<void, EngineError>(ChangeSink&)>;

struct ChangeStream {
    // The changes in the order the producer sent them; ends once the
    // producer has ended.
    ChangeReceiver changes;
    // The producer's own result (or its job's failure as "Task failure").
    varn_base::Task<std::expected<void, EngineError>> result;
};

// Runs `producer` on the blocking pool, sending into a channel of
// `capacity` (at least 1) changes.
ChangeStream stream_changes(size_t capacity, ChangeProducer producer);

}  // namespace varn_revision::state
