#include "varn_revision/state/change_stream.hpp"

#include <algorithm>
#include <memory>

namespace varn_revision::state {

namespace rt = varn_base::runtime;

namespace {

varn_base::Task<bool> send_waiting(std::shared_ptr<ChangeSender> sender, StateChange change) {
    auto sent = co_await sender->send(std::move(change));
    co_return sent.has_value();
}

varn_base::Task<std::expected<void, EngineError>> producer_result(
    rt::JoinHandle<std::expected<void, EngineError>> job) {
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(EngineError(varn_error_set::foreign_error(done.error(), "Task failure")));
    co_return std::move(*done);
}

}  // namespace

ChangeSink channel_sink(ChangeSender sender) {
    auto shared = std::make_shared<ChangeSender>(std::move(sender));
    return ChangeSink::consumer([shared](StateChange&& change) -> std::expected<void, EngineError> {
        // Room in the channel: no task and no wait.
        auto tried = shared->try_send(std::move(change));
        if (tried) return {};
        if (tried.error().kind == varn_base::sync::mpsc::TrySendError<StateChange>::Kind::Closed)
            return std::unexpected(ChangeSink::receiver_dropped());
        // Full: wait for a slot (or for the receiver to go).
        if (!rt::block_on(send_waiting(shared, std::move(tried.error().value))))
            return std::unexpected(ChangeSink::receiver_dropped());
        return {};
    });
}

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
