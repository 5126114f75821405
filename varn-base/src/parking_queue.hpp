#pragma once
// The job queue of a pool of threads: one shared FIFO, where each idle thread
// parks on a semaphore of its own and a push wakes exactly one chosen sleeper.
//
// A single condition variable shared by every thread of a pool does not
// scale: with many sleepers and many posters, glibc makes a signalling
// thread wait until threads it woke earlier have left the wait, so posts end
// up paced by the wake-up latency of other threads, one after another. Here
// no two threads ever wait on the same thing.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

namespace varn_base::runtime::detail {

template <class Item>
class ParkingQueue {
public:
    // One per thread that takes from the queue.
    struct Sleeper {
        std::binary_semaphore wake{0};
    };

    enum class Pushed { Woke, Queued, NeedThread };

    // `drain_on_stop`: after stop the threads still take what is queued and
    // are told to end only once it is empty; otherwise they end at once and
    // what is queued is dropped.
    // `keep_after_stop` (not with `drain_on_stop`): after stop, pushes are
    // still queued, without waking anybody, for the owner to hand out with
    // `take_all` — work that must be ended rather than silently dropped.
    explicit ParkingQueue(bool drain_on_stop, bool keep_after_stop = false)
        : drain_on_stop_(drain_on_stop), keep_after_stop_(keep_after_stop) {}

    // Queues `item` and wakes one parked thread. When none is parked and
    // fewer than `grow_cap` threads are counted, the count grows by one and
    // the answer asks the caller for a new thread (a pool that never grows
    // passes 0). Dropped after stop, unless the queue keeps it.
    Pushed push(Item item, size_t grow_cap = 0) {
        Sleeper* woken = nullptr;
        Pushed answer = Pushed::Queued;
        {
            std::lock_guard lk(mu_);
            if (stopping_) {
                if (keep_after_stop_) items_.push_back(std::move(item));
                return Pushed::Queued;
            }
            items_.push_back(std::move(item));
            woken = pop_sleeper_locked();
            if (woken) {
                answer = Pushed::Woke;
            } else if (threads_ < grow_cap) {
                ++threads_;
                answer = Pushed::NeedThread;
            }
        }
        if (woken) woken->wake.release();
        return answer;
    }

    // Queues items without waking anybody: work the calling thread of this
    // queue takes itself next (another thread is woken when more than it
    // can take is left).
    void push_quiet(std::vector<Item>& items) {
        std::lock_guard lk(mu_);
        if (stopping_ && !keep_after_stop_) {
            items.clear();
            return;
        }
        for (auto& it : items) items_.push_back(std::move(it));
        items.clear();
    }

    // The next item, parking the caller while there is none. Empty when the
    // queue stops, or when the caller was idle for `idle_limit` (then it no
    // longer counts as one of the queue's threads).
    std::optional<Item> take(Sleeper& me, std::optional<std::chrono::steady_clock::duration> idle_limit = {}) {
        std::unique_lock lk(mu_);
        for (;;) {
            if (stopping_ && (!drain_on_stop_ || items_.empty())) return std::nullopt;
            if (!items_.empty()) {
                Item item = std::move(items_.front());
                items_.pop_front();
                Sleeper* next = items_.empty() ? nullptr : pop_sleeper_locked();
                lk.unlock();
                if (next) next->wake.release();
                return item;
            }
            sleepers_.push_back(&me);
            lk.unlock();
            if (!idle_limit) {
                me.wake.acquire();
            } else if (!me.wake.try_acquire_for(*idle_limit)) {
                lk.lock();
                auto at = std::find(sleepers_.begin(), sleepers_.end(), &me);
                if (at != sleepers_.end()) {
                    sleepers_.erase(at);
                    if (!stopping_ && threads_ > 0) --threads_;
                    return std::nullopt;
                }
                // Chosen by a push meanwhile: its wake is on the way.
                lk.unlock();
                me.wake.acquire();
            }
            lk.lock();
        }
    }

    // A thread the queue asked for could not start.
    void thread_failed() {
        std::lock_guard lk(mu_);
        if (threads_ > 0) --threads_;
    }

    // Wakes every parked thread; `take` answers empty from now on (after the
    // queue is drained, for a draining queue).
    void stop() {
        std::vector<Sleeper*> all;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            all.swap(sleepers_);
        }
        for (Sleeper* s : all) s->wake.release();
    }

    // Drops whatever is still queued.
    void clear() { (void)take_all(); }

    // Everything queued now, in order, leaving the queue empty.
    std::deque<Item> take_all() {
        std::deque<Item> out;
        std::lock_guard lk(mu_);
        out.swap(items_);
        return out;
    }

private:
    Sleeper* pop_sleeper_locked() {
        if (sleepers_.empty()) return nullptr;
        // The most recent sleeper: its cache is the warmest.
        Sleeper* s = sleepers_.back();
        sleepers_.pop_back();
        return s;
    }

    const bool drain_on_stop_;
    const bool keep_after_stop_;
    std::mutex mu_;
    std::deque<Item> items_;
    std::vector<Sleeper*> sleepers_;
    size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace varn_base::runtime::detail
