#include "varn_base/fair_shared_mutex.hpp"

namespace varn_base {

void FairSharedMutex::lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

bool FairSharedMutex::try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

void FairSharedMutex::unlock() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard l(mu_);
        writer_ = false;
        if (writers_waiting_ != 0) {
            writers_cv_.notify_one();
        } else {
            readers_cv_.notify_all();
            ready = take_ready_locked();
        }
    }
    for (auto& f : ready) f();
}

void FairSharedMutex::lock_shared() {
    std::unique_lock l(mu_);
    readers_cv_.wait(l, [&] { return !writer_ahead(); });
    ++readers_;
}

bool FairSharedMutex::try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ahead()) return false;
    ++readers_;
    return true;
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && writers_waiting_ != 0) writers_cv_.notify_one();
}

uint64_t FairSharedMutex::when_readable(std::function<void()> ready) {
    {
        std::lock_guard l(mu_);
        if (writer_ahead()) {
            const uint64_t id = next_id_++;
            watchers_.emplace_back(id, std::move(ready));
            return id;
        }
    }
    ready();
    return 0;
}

bool FairSharedMutex::cancel(uint64_t id) {
    std::lock_guard l(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it)
        if (it->first == id) {
            watchers_.erase(it);
            return true;
        }
    return false;
}

bool FairSharedMutex::writer_ahead_now() {
    std::lock_guard l(mu_);
    return writer_ahead();
}

std::vector<std::function<void()>> FairSharedMutex::take_ready_locked() {
    std::vector<std::function<void()>> out;
    out.reserve(watchers_.size());
    for (auto& [id, f] : watchers_) out.push_back(std::move(f));
    watchers_.clear();
    return out;
}

}  // namespace varn_base
