#pragma once
// A repository's remote, as every user of its context reaches it: no
// remote, a first connection attempt still running (shared by everyone who
// asks meanwhile), a connection, or the failure of that one attempt. The
// slot connects at most once: a failed attempt stays failed for the slot's
// life, and every later request gets a copy of the same error without a new
// attempt (the repository has to be opened again to retry).
//
// Connections, the process-wide connection cache and sessions belong to the
// transport layer; the slot is generic over the connection type and takes
// the connecting steps as callables.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>
#include <variant>

#include "varn_base/runtime.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"

namespace varn_revision::repository {

using varn_base::Task;
using varn_transport::TransportError;

// A copy of a transport error (same kind, payload and trace), with the
// place it was handed out added to the trace.
inline TransportError copy_error(const TransportError& e,
                                 std::source_location where = std::source_location::current()) {
    auto& value = const_cast<TransportError&>(e);
    auto data = std::make_unique<varn_error_set::ErrorData>(*value.data());
    return TransportError(varn_error_set::Pending{varn_error_set::ErrorValue(std::move(data)),
                                                  varn_error_set::Location::from(where)});
}

template <class Connection>
class RemoteSlot {
public:
    using Handle = std::shared_ptr<Connection>;
    using Outcome = std::expected<Handle, TransportError>;

    // One connection attempt, awaited by any number of waiters; it runs once
    // and every waiter gets its outcome.
    class Attempt {
    public:
        explicit Attempt(varn_base::runtime::JoinHandle<Outcome> task) : task_(std::move(task)) {}
        static std::shared_ptr<Attempt> spawn(Task<Outcome> connect) {
            return std::make_shared<Attempt>(varn_base::runtime::spawn(std::move(connect)));
        }
        Task<Outcome> wait() {
            auto guard = co_await outcome_.lock();
            if (!*guard) {
                // A handle of its own for each waiter: one cancelled while it
                // waits leaves the attempt for the next.
                varn_base::runtime::JoinHandle<Outcome> handle(task_.state());
                auto joined = co_await std::move(handle);
                if (joined)
                    guard->emplace(std::move(*joined));
                else
                    guard->emplace(std::unexpected(TransportError::internal("connect task failed")));
            }
            co_return copy(**guard);
        }

    private:
        varn_base::runtime::JoinHandle<Outcome> task_;
        varn_base::sync::Mutex<std::optional<Outcome>> outcome_;
    };

    enum class Status : uint8_t { NoRemote, Connecting, Connected, Failed };

    static std::shared_ptr<RemoteSlot> no_remote() { return std::shared_ptr<RemoteSlot>(new RemoteSlot(Empty{})); }
    static std::shared_ptr<RemoteSlot> connecting(std::shared_ptr<Attempt> attempt) {
        return std::shared_ptr<RemoteSlot>(new RemoteSlot(std::move(attempt)));
    }
    // The slot an outcome gives: NoRemote for that error, else Connected or
    // Failed.
    static std::shared_ptr<RemoteSlot> settled(Outcome outcome) {
        return std::shared_ptr<RemoteSlot>(new RemoteSlot(to_state(std::move(outcome))));
    }

    // The connection, or why there is none; waits for a running attempt
    // without holding the slot's lock.
    Task<Outcome> with_remote_lock() {
        std::shared_ptr<Attempt> attempt;
        {
            auto guard = co_await lock_.read();
            const SlotState& s = *guard;
            if (std::holds_alternative<Empty>(s))
                co_return std::unexpected(TransportError(varn_error_set::error(varn_error_set::kind::NoRemote{})));
            if (auto* c = std::get_if<Handle>(&s)) co_return *c;
            if (auto* f = std::get_if<Failure>(&s)) co_return std::unexpected(copy_error(*f->error));
            attempt = std::get<std::shared_ptr<Attempt>>(s);
        }
        Outcome outcome = co_await attempt->wait();
        {
            auto guard = co_await lock_.write();
            if (std::holds_alternative<std::shared_ptr<Attempt>>(*guard)) *guard = to_state(copy(outcome));
        }
        co_return outcome;
    }

    Task<Status> status() {
        auto guard = co_await lock_.read();
        co_return Status(guard->index());
    }

    // The slot of a derived repository context: this slot's connection
    // handed to `connect_for` (the cache lookup for the other repository),
    // or this slot's failure.
    template <class F>
    static Task<std::shared_ptr<RemoteSlot>> derive(std::shared_ptr<RemoteSlot> from, F connect_for) {
        Outcome outcome = co_await from->with_remote_lock();
        if (outcome) outcome = co_await connect_for(std::move(*outcome));
        co_return settled(std::move(outcome));
    }

private:
    struct Empty {};
    struct Failure {
        std::shared_ptr<TransportError> error;
    };
    // Index order is the `Status` order.
    using SlotState = std::variant<Empty, std::shared_ptr<Attempt>, Handle, Failure>;

    explicit RemoteSlot(SlotState s) : lock_(std::move(s)) {}

    static Outcome copy(const Outcome& o) {
        if (o) return *o;
        return std::unexpected(copy_error(o.error()));
    }
    static SlotState to_state(Outcome o) {
        if (o) return SlotState(std::move(*o));
        if (o.error().template is<varn_error_set::kind::NoRemote>()) return SlotState(Empty{});
        return SlotState(Failure{std::make_shared<TransportError>(std::move(o.error()))});
    }

    varn_base::sync::RwLock<SlotState> lock_;
};

// The task that makes an opened repository's first connection: the
// connection from the cache (`connect`, which gets the call's setting), and
// for a repository id that is not all zero its storage sessions started
// (`start_sessions`), whose outcome does not matter.
template <class Connection, class Connect, class StartSessions>
Task<std::expected<std::shared_ptr<Connection>, TransportError>> connect_task(Connect connect,
                                                                            StartSessions start_sessions,
                                                                            std::array<uint8_t, 16> repository) {
    auto connection = co_await connect();
    if (!connection) co_return connection;
    if (repository != std::array<uint8_t, 16>{}) {
        auto started = co_await start_sessions(*connection, repository);
        (void)started;
    }
    co_return connection;
}

}  // namespace varn_revision::repository
