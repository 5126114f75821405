#pragma once
// The one clock behind every sleep, timer, interval and deadline of the
// runtime. A runtime is built with a clock; tests give it a ManualClock and
// move time by hand, so no test waits real time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace varn_base {

class Clock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
    using TimerId = uint64_t;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Calls `fire` once, on some thread, at or after `deadline` unless the
    // timer is cancelled first. `fire` must be short: it only wakes work.
    virtual TimerId schedule(time_point deadline, std::function<void()> fire) = 0;
    // True when the timer was removed before it fired; false when it has
    // fired (or is firing) already.
    virtual bool cancel(TimerId id) = 0;
    // As schedule, but fires after every ordinary timer due at the same
    // instant (deadlines use it so that work due at their instant wins).
    virtual TimerId schedule_late(time_point deadline, std::function<void()> fire) {
        return schedule(deadline, std::move(fire));
    }
};

// A clock that moves only when told to. Timers fire on the thread that
// advances it, in deadline order (equal deadlines in the order they were set).
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));

    time_point now() const override;
    TimerId schedule(time_point deadline, std::function<void()> fire) override;
    TimerId schedule_late(time_point deadline, std::function<void()> fire) override;
    bool cancel(TimerId id) override;

    // Moves time forward by `d`, firing every timer that falls due.
    void advance(duration d);
    // Moves time to the earliest pending deadline (if later than now) and fires
    // what is due then. False when no timer is pending.
    bool advance_to_next();
    size_t pending_timers() const;
    // Blocks the calling (test) thread until at least `n` timers are pending.
    void wait_for_timers(size_t n) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    time_point now_;
    TimerId next_id_ = 1;
    // (deadline, late, id): equal deadlines fire ordinary timers first, each
    // group in creation order.
    using Key = std::tuple<time_point, bool, TimerId>;
    TimerId add(time_point deadline, bool late, std::function<void()> fire);
    std::map<Key, std::function<void()>> timers_;
    std::map<TimerId, Key> by_id_;
};

}  // namespace varn_base
