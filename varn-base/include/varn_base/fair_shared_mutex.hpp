#pragma once
// A blocking reader-writer lock that never lets readers overtake a waiting
// writer: once a writer asks, new readers wait until it has had its turn.
// (glibc's std::shared_mutex admits new readers while a writer waits, so a
// stream of readers starves writers, and a granted read lock says nothing
// about writers that asked before it.)
//
// Meets the SharedMutex requirements: use it with std::unique_lock and
// std::shared_lock. Read locks must not be taken recursively on one thread
// (a writer queued in between would deadlock them).
//
// `when_readable` lets a task learn, without parking a thread, when a read
// lock would be granted: every writer that asked before it is done.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace varn_base {

class FairSharedMutex {
public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Runs `ready` once, as soon as no writer holds the lock or waits for
    // it: at once on this thread when that is so now (returns 0), else on
    // the thread that lets the last such writer go (returns an id for
    // `cancel`). `ready` runs without the lock's internal mutex held.
    uint64_t when_readable(std::function<void()> ready);
    // Drops a `when_readable` request that has not run; false when it ran
    // (or is running) already.
    bool cancel(uint64_t id);

    // Whether a writer holds the lock or waits for it (new readers wait).
    bool writer_ahead_now();

private:
    bool writer_ahead() const noexcept { return writer_ || writers_waiting_ != 0; }
    // Takes the watchers to run when no writer is ahead any more.
    std::vector<std::function<void()>> take_ready_locked();

    std::mutex mu_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    uint32_t readers_ = 0;
    uint32_t writers_waiting_ = 0;
    bool writer_ = false;
    uint64_t next_id_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
};

}  // namespace varn_base
