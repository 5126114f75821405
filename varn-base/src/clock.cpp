#include "varn_base/clock.hpp"

#include <vector>

namespace varn_base {

ManualClock::ManualClock(time_point start) : now_(start) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

Clock::TimerId ManualClock::schedule(time_point deadline, std::function<void()> fire) {
    return add(deadline, false, std::move(fire));
}

Clock::TimerId ManualClock::schedule_late(time_point deadline, std::function<void()> fire) {
    return add(deadline, true, std::move(fire));
}

Clock::TimerId ManualClock::add(time_point deadline, bool late, std::function<void()> fire) {
    TimerId id;
    {
        std::lock_guard lk(mu_);
        id = next_id_++;
        Key key{deadline, late, id};
        timers_.emplace(key, std::move(fire));
        by_id_.emplace(id, key);
    }
    changed_.notify_all();
    return id;
}

bool ManualClock::cancel(TimerId id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    timers_.erase(it->second);
    by_id_.erase(it);
    return true;
}

void ManualClock::advance(duration d) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lk(mu_);
        now_ += d;
        while (!timers_.empty() && std::get<0>(timers_.begin()->first) <= now_) {
            auto node = timers_.extract(timers_.begin());
            by_id_.erase(std::get<2>(node.key()));
            due.push_back(std::move(node.mapped()));
        }
    }
    // Fired outside the lock: a woken task may set a new timer at once.
    for (auto& f : due) f();
}

bool ManualClock::advance_to_next() {
    duration step{};
    {
        std::lock_guard lk(mu_);
        if (timers_.empty()) return false;
        auto deadline = std::get<0>(timers_.begin()->first);
        if (deadline > now_) step = deadline - now_;
    }
    advance(step);
    return true;
}

size_t ManualClock::pending_timers() const {
    std::lock_guard lk(mu_);
    return timers_.size();
}

void ManualClock::wait_for_timers(size_t n) const {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return timers_.size() >= n; });
}

}  // namespace varn_base
