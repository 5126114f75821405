#include "varn_base/time.hpp"

namespace varn_base::time {

using runtime::detail::Wake;

Clock& clock() { return runtime::detail::current_runtime().clock(); }
Instant now() { return clock().now(); }

SleepUntil sleep(Duration d) { return SleepUntil(now() + d); }

bool SleepUntil::await_suspend(std::coroutine_handle<> h) {
    slot_ = runtime::detail::begin_wait(h);
    if (!slot_) return false;
    clock_ = &slot_->core->runtime().clock();
    auto slot = slot_;
    timer_ = clock_->schedule(deadline_, [slot] { slot->fire(Wake::Ready); });
    return true;
}

void SleepUntil::await_resume() {
    if (slot_ && slot_->reason == Wake::Cancelled) clock_->cancel(timer_);
    runtime::detail::throw_if_cancelled(slot_);
}

Interval::Interval(Duration period) : next_(now()), period_(period) {
    if (period <= Duration::zero()) panic("interval period must be positive");
}

Task<Instant> Interval::tick() {
    Instant at = next_;
    if (at > now()) {
        SleepUntil wait(at);
        co_await wait;
    } else {
        runtime::YieldNow y;
        co_await y;  // stays a cancellation point when behind
    }
    next_ = at + period_;
    co_return at;
}

void Interval::reset() { next_ = now() + period_; }

namespace detail {

bool DeadlineWait::await_suspend(std::coroutine_handle<> h) {
    slot_ = runtime::detail::begin_wait(h);
    if (!slot_) return false;
    auto task = st_->core();
    if (!st_->add_waiter(slot_)) {
        // Finished meanwhile: resume at once through the slot.
        slot_->fire(Wake::Ready);
        return true;
    }
    clock_ = &slot_->core->runtime().clock();
    if (task) task->watch_deadlines();
    std::weak_ptr<runtime::detail::TaskCore> weak = task;
    auto slot = slot_;
    Instant deadline = deadline_;
    timer_ = clock_->schedule_late(deadline, [slot, weak, deadline] {
        if (auto t = weak.lock())
            t->deadline_reached(slot, deadline);
        else
            slot->fire(Wake::Elapsed);
    });
    timer_set_ = true;
    return true;
}

bool DeadlineWait::await_resume() {
    if (!slot_) throw runtime::TaskCancelled{};  // cancelled before the wait began
    if (timer_set_ && slot_->reason != Wake::Elapsed) clock_->cancel(timer_);
    if (slot_->reason != Wake::Ready) st_->remove_waiter(slot_);
    if (slot_->reason == Wake::Cancelled) throw runtime::TaskCancelled{};
    return slot_->reason == Wake::Ready;
}

}  // namespace detail
}  // namespace varn_base::time
