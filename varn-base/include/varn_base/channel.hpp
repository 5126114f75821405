#pragma once
// Channels between tasks (and from blocking jobs to tasks):
//  - mpsc::channel<T>(capacity): bounded; `send` waits while full and fails
//    (giving the item back) once the receiver is gone or closed.
//  - mpsc::unbounded_channel<T>(): `send` never waits.
//  - oneshot::channel<T>(): one value from one sender to one receiver.
// A receiver's `close` stops further sends but keeps buffered items readable;
// `recv` gives none once the channel is closed (or every sender is gone) and
// drained.
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "varn_base/panic.hpp"
#include "varn_base/task.hpp"

namespace varn_base::sync {

namespace mpsc {

template <class T>
struct SendError {  // the receiver is gone or closed; the item comes back
    T value;
};

template <class T>
struct TrySendError {
    enum class Kind : uint8_t { Full, Closed };
    Kind kind;
    T value;
};

enum class TryRecvError : uint8_t { Empty, Disconnected };

namespace detail {
using runtime::detail::SlotRef;
using runtime::detail::Wake;

template <class T>
struct Chan {
    explicit Chan(size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::deque<T> buffer;
    size_t capacity;
    size_t reserved = 0;  // slots granted to woken senders, not yet filled
    size_t senders = 1;
    bool closed = false;  // the receiver closed or went away
    SlotRef receiver;
    std::deque<SlotRef> blocked_senders;

    bool has_room_locked() const { return buffer.size() + reserved < capacity; }

    // Caller holds mu; returns a waiter to wake after unlocking.
    SlotRef push_locked(T&& v) {
        buffer.push_back(std::move(v));
        return std::move(receiver);
    }

    // After a slot frees up: hand it to the first blocked sender.
    SlotRef grant_locked() {
        while (!blocked_senders.empty() && has_room_locked()) {
            auto s = std::move(blocked_senders.front());
            blocked_senders.pop_front();
            bool expected = false;
            if (s->fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                s->reason = Wake::Ready;
                ++reserved;
                return s;
            }
        }
        return nullptr;
    }

    void close() {
        std::deque<SlotRef> senders_to_wake;
        {
            std::lock_guard lk(mu);
            closed = true;
            senders_to_wake.swap(blocked_senders);
        }
        for (auto& s : senders_to_wake) s->fire(Wake::Closed);
    }

    void drop_sender() {
        SlotRef r;
        {
            std::lock_guard lk(mu);
            if (--senders == 0) r = std::move(receiver);
        }
        if (r) r->fire(Wake::Closed);
    }
};

// Resumes a sender whose slot grant_locked claimed under the channel lock.
inline void wake(const SlotRef& s) {
    if (s) s->core->schedule(s->handle, s->branch);
}
}  // namespace detail

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : chan_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            if (chan_) chan_->close();
            chan_ = std::move(o.chan_);
        }
        return *this;
    }
    ~Receiver() {
        if (chan_) chan_->close();
    }

    // Stops further sends; buffered items stay readable.
    void close() { chan_->close(); }
    size_t len() const {
        std::lock_guard lk(chan_->mu);
        return chan_->buffer.size();
    }
    bool is_closed() const {
        std::lock_guard lk(chan_->mu);
        return chan_->closed || chan_->senders == 0;
    }

    std::expected<T, TryRecvError> try_recv() {
        detail::SlotRef s;
        std::expected<T, TryRecvError> out = std::unexpected(TryRecvError::Empty);
        {
            std::lock_guard lk(chan_->mu);
            if (!chan_->buffer.empty()) {
                out = std::move(chan_->buffer.front());
                chan_->buffer.pop_front();
                s = chan_->grant_locked();
            } else if (chan_->closed || chan_->senders == 0) {
                out = std::unexpected(TryRecvError::Disconnected);
            }
        }
        detail::wake(s);
        return out;
    }

    struct Recv {
        explicit Recv(Receiver& rx) : r(rx) {}
        Receiver& r;
        detail::SlotRef slot;
        std::optional<T> item;
        bool finished = false;  // item (or the end) is in hand
        bool cancelled_early = false;

        // Caller holds the lock. True when there is an item or the end.
        bool take_locked(detail::SlotRef& to_wake) {
            auto& c = *r.chan_;
            if (!c.buffer.empty()) {
                item.emplace(std::move(c.buffer.front()));
                c.buffer.pop_front();
                to_wake = c.grant_locked();
                return true;
            }
            return c.closed || c.senders == 0;
        }
        bool await_ready() {
            detail::SlotRef w;
            {
                std::lock_guard lk(r.chan_->mu);
                finished = take_locked(w);
            }
            detail::wake(w);
            return finished;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            slot = runtime::detail::begin_wait(h);
            if (!slot) return cancelled_early = true, false;
            detail::SlotRef w;
            {
                std::lock_guard lk(r.chan_->mu);
                auto& c = *r.chan_;
                bool ready = !c.buffer.empty() || c.closed || c.senders == 0;
                if (!ready) {
                    c.receiver = slot;
                    return true;
                }
                if (!slot->claim()) return true;  // cancelled meanwhile
                finished = take_locked(w);
            }
            detail::wake(w);
            return false;
        }
        std::optional<T> await_resume() {
            if (cancelled_early) throw runtime::TaskCancelled{};
            if (!finished) {
                detail::SlotRef w;
                {
                    std::lock_guard lk(r.chan_->mu);
                    if (r.chan_->receiver == slot) r.chan_->receiver.reset();
                    if (slot->reason == detail::Wake::Cancelled) {
                        w = nullptr;
                    } else {
                        take_locked(w);
                    }
                }
                detail::wake(w);
                if (slot->reason == detail::Wake::Cancelled) throw runtime::TaskCancelled{};
            }
            return std::move(item);
        }
    };
    // The next item; none once closed (or all senders gone) and drained.
    Recv recv() { return Recv(*this); }

private:
    std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Chan<T>> c) : chan_(std::move(c)) {}
    Sender(const Sender& o) : chan_(o.chan_) {
        std::lock_guard lk(chan_->mu);
        ++chan_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(chan_, o.chan_);
        return *this;
    }
    ~Sender() {
        if (chan_) chan_->drop_sender();
    }

    bool is_closed() const {
        std::lock_guard lk(chan_->mu);
        return chan_->closed;
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        detail::SlotRef r;
        {
            std::lock_guard lk(chan_->mu);
            if (chan_->closed) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
            if (!chan_->has_room_locked() || !chan_->blocked_senders.empty())
                return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
            r = chan_->push_locked(std::move(value));
        }
        if (r) r->fire(detail::Wake::Ready);
        return {};
    }

    struct Send {
        Send(Sender& tx, T v) : s(tx), value(std::move(v)) {}
        Sender& s;
        std::optional<T> value;
        detail::SlotRef slot;
        enum class State : uint8_t { Pending, Sent, Closed, CancelledEarly } state = State::Pending;

        // Caller holds the lock.
        bool try_locked(detail::SlotRef& rx) {
            auto& c = *s.chan_;
            if (c.closed) {
                state = State::Closed;
                return true;
            }
            if (c.has_room_locked() && c.blocked_senders.empty()) {
                rx = c.push_locked(std::move(*value));
                value.reset();
                state = State::Sent;
                return true;
            }
            return false;
        }
        bool await_ready() {
            detail::SlotRef rx;
            bool done;
            {
                std::lock_guard lk(s.chan_->mu);
                done = try_locked(rx);
            }
            if (rx) rx->fire(detail::Wake::Ready);
            return done;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            slot = runtime::detail::begin_wait(h);
            if (!slot) {
                state = State::CancelledEarly;
                return false;
            }
            detail::SlotRef rx;
            {
                std::lock_guard lk(s.chan_->mu);
                auto& c = *s.chan_;
                bool ready = c.closed || (c.has_room_locked() && c.blocked_senders.empty());
                if (!ready) {
                    c.blocked_senders.push_back(slot);
                    return true;
                }
                if (!slot->claim()) return true;  // cancelled meanwhile
                try_locked(rx);
            }
            if (rx) rx->fire(detail::Wake::Ready);
            return false;
        }
        std::expected<void, SendError<T>> await_resume() {
            if (state == State::CancelledEarly) throw runtime::TaskCancelled{};
            if (state == State::Pending) {
                detail::SlotRef rx;
                {
                    std::lock_guard lk(s.chan_->mu);
                    auto& c = *s.chan_;
                    if (slot->reason == detail::Wake::Ready) {
                        --c.reserved;  // our granted slot
                        if (c.closed) {
                            state = State::Closed;
                        } else {
                            rx = c.push_locked(std::move(*value));
                            value.reset();
                            state = State::Sent;
                        }
                    } else if (slot->reason == detail::Wake::Closed) {
                        state = State::Closed;
                    } else {
                        std::erase(c.blocked_senders, slot);
                    }
                }
                if (rx) rx->fire(detail::Wake::Ready);
                if (slot->reason == detail::Wake::Cancelled) throw runtime::TaskCancelled{};
            }
            if (state == State::Closed) return std::unexpected(SendError<T>{std::move(*value)});
            return {};
        }
    };
    // Waits for room, then sends. Fails with the item once the receiver is
    // gone or closed.
    Send send(T value) { return Send(*this, std::move(value)); }

private:
    std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
class UnboundedSender {
public:
    explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> c) : chan_(std::move(c)) {}
    UnboundedSender(const UnboundedSender& o) : chan_(o.chan_) {
        std::lock_guard lk(chan_->mu);
        ++chan_->senders;
    }
    UnboundedSender(UnboundedSender&&) noexcept = default;
    UnboundedSender& operator=(UnboundedSender o) noexcept {
        std::swap(chan_, o.chan_);
        return *this;
    }
    ~UnboundedSender() {
        if (chan_) chan_->drop_sender();
    }

    // Never waits; callable from any thread.
    std::expected<void, SendError<T>> send(T value) {
        detail::SlotRef r;
        {
            std::lock_guard lk(chan_->mu);
            if (chan_->closed) return std::unexpected(SendError<T>{std::move(value)});
            r = chan_->push_locked(std::move(value));
        }
        if (r) r->fire(detail::Wake::Ready);
        return {};
    }
    bool is_closed() const {
        std::lock_guard lk(chan_->mu);
        return chan_->closed;
    }

private:
    std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    if (capacity == 0) panic("mpsc bounded channel requires buffer > 0");
    auto c = std::make_shared<detail::Chan<T>>(capacity);
    return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto c = std::make_shared<detail::Chan<T>>(std::numeric_limits<size_t>::max());
    return {UnboundedSender<T>(c), Receiver<T>(c)};
}

}  // namespace mpsc

namespace oneshot {

enum class RecvError : uint8_t { Closed };  // the sender went away without sending

namespace detail {
template <class T>
struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    runtime::detail::SlotRef waiter;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { finish(); }

    // Fails, giving the value back, when the receiver is gone.
    std::expected<void, T> send(T value) && {
        runtime::detail::SlotRef w;
        {
            std::lock_guard lk(st_->mu);
            if (st_->receiver_gone) return std::unexpected(std::move(value));
            st_->value.emplace(std::move(value));
            st_->sender_gone = true;
            w = std::move(st_->waiter);
        }
        if (w) w->fire(runtime::detail::Wake::Ready);
        st_.reset();
        return {};
    }
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->receiver_gone;
    }

private:
    void finish() {
        if (!st_) return;
        runtime::detail::SlotRef w;
        {
            std::lock_guard lk(st_->mu);
            st_->sender_gone = true;
            w = std::move(st_->waiter);
        }
        if (w) w->fire(runtime::detail::Wake::Closed);
    }
    std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        st_->receiver_gone = true;
    }

    bool await_ready() {
        std::lock_guard lk(st_->mu);
        return st_->value.has_value() || st_->sender_gone;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        slot_ = runtime::detail::begin_wait(h);
        if (!slot_) return cancelled_early_ = true, false;
        std::lock_guard lk(st_->mu);
        if (st_->value.has_value() || st_->sender_gone) return !slot_->claim();
        st_->waiter = slot_;
        return true;
    }
    std::expected<T, RecvError> await_resume() {
        if (cancelled_early_) throw runtime::TaskCancelled{};
        std::lock_guard lk(st_->mu);
        if (slot_ && slot_->reason == runtime::detail::Wake::Cancelled) {
            if (st_->waiter == slot_) st_->waiter.reset();
            throw runtime::TaskCancelled{};
        }
        if (!st_->value) return std::unexpected(RecvError::Closed);
        T v = std::move(*st_->value);
        st_->value.reset();
        return v;
    }
    // The value if it has arrived; nullopt while waiting; Closed when the
    // sender went away without one.
    std::optional<std::expected<T, RecvError>> try_recv() {
        std::lock_guard lk(st_->mu);
        if (st_->value) {
            T v = std::move(*st_->value);
            st_->value.reset();
            return std::expected<T, RecvError>(std::move(v));
        }
        if (st_->sender_gone) return std::expected<T, RecvError>(std::unexpected(RecvError::Closed));
        return std::nullopt;
    }

private:
    std::shared_ptr<detail::State<T>> st_;
    runtime::detail::SlotRef slot_;
    bool cancelled_early_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

}  // namespace varn_base::sync
