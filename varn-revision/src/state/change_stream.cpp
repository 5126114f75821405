#include "varn_revision/state/change_stream.hpp"

#include <algorithm>
#include <memory>

namespace varn_revision::state {

namespace rt = varn_base::runtime;

namespace {

varn_base::Task<std::expected<void, EngineError>> producer_result(
    rt::JoinHandle<std::expected<void, EngineError>> job) {
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(EngineError(varn_error_set::foreign_error(done.error(), "Task failure")));
    co_return std::move(*done);
}

}  // namespace

ChangeSink channel_sink(ChangeSender sender) { return ChangeSink::channel(std::move(sender)); }

ChangeStream stream_changes(size_t capacity, ChangeProducer producer) {
    auto [tx, rx] = varn_base::sync::mpsc::channel<StateChange>(std::max<size_t>(capacity, 1));
    // The sender lives in the job's sink; the stream ends when the job ends.
    auto job = rt::spawn_blocking([producer = std::move(producer), tx = std::move(tx)]() mutable {
        ChangeSink sink = channel_sink(std::move(tx));
        return producer(sink);
    });
    return ChangeStream{std::move(rx), producer_result(std::move(job))};
}

}  // namespace varn_revision::state
