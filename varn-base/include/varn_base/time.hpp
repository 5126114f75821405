#pragma once
// Time for tasks, all read from the running runtime's Clock: sleep,
// sleep_until, Interval, and timeout / timeout_at.
//
// timeout(d, task) runs `task` as a task of its own (with the caller's
// context) and returns at the deadline even when that task ignores
// cancellation: it is then aborted and left to end by itself. A task that
// finishes in the same instant as its deadline wins over the deadline.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "varn_base/clock.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"

namespace varn_base::time {

using Duration = Clock::duration;
using Instant = Clock::time_point;

// The running runtime's clock (panics outside a runtime).
Clock& clock();
Instant now();

class SleepUntil {
public:
    explicit SleepUntil(Instant deadline) : deadline_(deadline) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume();

private:
    Instant deadline_;
    runtime::detail::SlotRef slot_;
    Clock* clock_ = nullptr;
    Clock::TimerId timer_ = 0;
};

// Resumes the task at (or after) `deadline`; a cancellation point.
inline SleepUntil sleep_until(Instant deadline) { return SleepUntil(deadline); }
SleepUntil sleep(Duration d);

// Ticks every `period`, the first tick at once. Ticks missed while the task
// was busy come in a burst, one after another, so the count of ticks over
// time stays right.
class Interval {
public:
    explicit Interval(Duration period);
    Interval(Instant start, Duration period) : next_(start), period_(period) {}
    // Waits for the next tick and returns its scheduled instant.
    Task<Instant> tick();
    Duration period() const noexcept { return period_; }
    // Makes the next tick fall one period from now.
    void reset();

private:
    Instant next_;
    Duration period_;
};

struct Elapsed {
    std::string to_string() const { return "deadline has elapsed"; }
    friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {
// Waits until the task behind `st` finishes (true) or `deadline` passes
// (false).
class DeadlineWait {
public:
    DeadlineWait(std::shared_ptr<runtime::detail::JoinStateBase> st, Instant deadline)
        : st_(std::move(st)), deadline_(deadline) {}
    bool await_ready() const { return st_->is_finished(); }
    bool await_suspend(std::coroutine_handle<> h);
    bool await_resume();

private:
    std::shared_ptr<runtime::detail::JoinStateBase> st_;
    Instant deadline_;
    runtime::detail::SlotRef slot_;
    Clock* clock_ = nullptr;
    Clock::TimerId timer_ = 0;
    bool timer_set_ = false;
};

// Aborts the task on scope exit unless released.
class AbortGuard {
public:
    explicit AbortGuard(std::shared_ptr<runtime::detail::JoinStateBase> st) : st_(std::move(st)) {}
    ~AbortGuard() {
        if (st_) st_->abort();
    }
    void release() { st_.reset(); }

private:
    std::shared_ptr<runtime::detail::JoinStateBase> st_;
};
}  // namespace detail

template <class T>
Task<std::expected<T, Elapsed>> timeout_at(Instant deadline, Task<T> task) {
    auto handle = runtime::spawn(std::move(task));
    std::shared_ptr<runtime::detail::JoinStateBase> st = handle.state();
    detail::AbortGuard guard(st);
    detail::DeadlineWait wait(st, deadline);
    bool in_time = co_await wait;
    if (!in_time) co_return std::unexpected(Elapsed{});
    guard.release();
    auto r = co_await std::move(handle);
    if (!r) {
        if (r.error().is_panic()) panic(r.error().panic_message());
        throw runtime::TaskCancelled{};
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(*r);
    }
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
    Instant deadline = now() + d;
    auto inner = timeout_at(deadline, std::move(task));
    co_return co_await std::move(inner);
}

}  // namespace varn_base::time
