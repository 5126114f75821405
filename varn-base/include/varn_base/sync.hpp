#pragma once
// Async synchronisation for tasks: a strictly FIFO counting Semaphore with
// movable permits, an async Mutex and RwLock built on it, and Notify.
// Waiting suspends the task, never the thread; every wait is a cancellation
// point.
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "varn_base/task.hpp"

namespace varn_base::sync {

struct AcquireError {  // the semaphore was closed
    std::string to_string() const { return "semaphore closed"; }
    friend bool operator==(const AcquireError&, const AcquireError&) = default;
};
enum class TryAcquireError : uint8_t { Closed, NoPermits };

class Semaphore;

// Permits borrowed from a semaphore that outlives them; given back on drop.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(Semaphore* s, size_t n) noexcept : sem_(s), n_(n) {}
    SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    ~SemaphorePermit() { release(); }

    size_t num_permits() const noexcept { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept { sem_ = nullptr, n_ = 0; }
    // Moves `n` of the permits into a new permit; none when fewer are held.
    std::optional<SemaphorePermit> split(size_t n) noexcept;
    void merge(SemaphorePermit&& other) noexcept;

private:
    void release() noexcept;
    Semaphore* sem_ = nullptr;
    size_t n_ = 0;
};

// Permits holding a share of their semaphore: may outlive the caller's
// reference and move between tasks freely.
class OwnedSemaphorePermit {
public:
    OwnedSemaphorePermit() = default;
    OwnedSemaphorePermit(std::shared_ptr<Semaphore> s, size_t n) noexcept : sem_(std::move(s)), n_(n) {}
    OwnedSemaphorePermit(OwnedSemaphorePermit&& o) noexcept
        : sem_(std::move(o.sem_)), n_(std::exchange(o.n_, 0)) {}
    OwnedSemaphorePermit& operator=(OwnedSemaphorePermit&& o) noexcept;
    ~OwnedSemaphorePermit() { release(); }

    size_t num_permits() const noexcept { return n_; }
    void forget() noexcept { sem_.reset(), n_ = 0; }
    std::optional<OwnedSemaphorePermit> split(size_t n);
    void merge(OwnedSemaphorePermit&& other) noexcept;
    const std::shared_ptr<Semaphore>& semaphore() const noexcept { return sem_; }

private:
    void release() noexcept;
    std::shared_ptr<Semaphore> sem_;
    size_t n_ = 0;
};

// A counting semaphore with strict FIFO hand-out: the request at the head
// of the queue is served first, and a later, smaller request never overtakes
// it. `close` fails every waiting and future acquire.
class Semaphore {
public:
    static constexpr size_t kMaxPermits = std::numeric_limits<size_t>::max() >> 3;

    explicit Semaphore(size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    size_t available_permits() const;
    // Requests waiting in the queue.
    size_t queued() const;
    void add_permits(size_t n);
    void close();
    bool is_closed() const;

    std::expected<SemaphorePermit, TryAcquireError> try_acquire(size_t n = 1);
    static std::expected<OwnedSemaphorePermit, TryAcquireError> try_acquire_owned(std::shared_ptr<Semaphore> s,
                                                                                  size_t n = 1);

    // The awaitable behind acquire: suspends until `n` permits are handed
    // to this request in queue order.
    class Acquire {
    public:
        Acquire(Semaphore& s, size_t n) noexcept : sem_(s), n_(n) {}
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        // Whether the permits were granted (false: closed). Throws
        // TaskCancelled when cancelled while waiting.
        bool await_resume_granted();

    protected:
        Semaphore& sem_;
        size_t n_;
        runtime::detail::SlotRef slot_;
        enum class State : uint8_t { Pending, Got, Closed, CancelledEarly } state_ = State::Pending;
    };

    struct AcquireBorrowed : Acquire {
        using Acquire::Acquire;
        std::expected<SemaphorePermit, AcquireError> await_resume() {
            if (!await_resume_granted()) return std::unexpected(AcquireError{});
            return SemaphorePermit(&sem_, n_);
        }
    };
    struct AcquireOwned : Acquire {
        AcquireOwned(std::shared_ptr<Semaphore> s, size_t n) : Acquire(*s, n), owner_(std::move(s)) {}
        std::expected<OwnedSemaphorePermit, AcquireError> await_resume() {
            if (!await_resume_granted()) return std::unexpected(AcquireError{});
            return OwnedSemaphorePermit(std::move(owner_), n_);
        }
        std::shared_ptr<Semaphore> owner_;
    };

    AcquireBorrowed acquire(size_t n = 1) { return AcquireBorrowed(*this, n); }
    static AcquireOwned acquire_owned(std::shared_ptr<Semaphore> s, size_t n = 1) {
        return AcquireOwned(std::move(s), n);
    }

    // Gives permits back (what dropping a permit does).
    void release(size_t n) { add_permits(n); }

private:
    void grant_locked(std::vector<runtime::detail::SlotRef>& out);

    mutable std::mutex mu_;
    size_t permits_;
    bool closed_ = false;
    std::deque<runtime::detail::SlotRef> waiters_;
};

// ---------------------------------------------------------------- Mutex

template <class T>
class Mutex;

template <class T>
class MutexGuard {
public:
    MutexGuard(Mutex<T>* m, SemaphorePermit p) : m_(m), permit_(std::move(p)) {}
    MutexGuard(MutexGuard&&) noexcept = default;
    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }

private:
    Mutex<T>* m_;
    SemaphorePermit permit_;
};

// An async mutex around a T: the lock may be held across co_await.
template <class T>
class Mutex {
public:
    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    struct Lock : Semaphore::Acquire {
        Lock(Mutex* m) : Semaphore::Acquire(m->sem_, 1), m(m) {}
        MutexGuard<T> await_resume() {
            await_resume_granted();  // never closed
            return MutexGuard<T>(m, SemaphorePermit(&m->sem_, 1));
        }
        Mutex* m;
    };
    Lock lock() { return Lock(this); }
    std::optional<MutexGuard<T>> try_lock() {
        auto p = sem_.try_acquire(1);
        if (!p) return std::nullopt;
        return MutexGuard<T>(this, std::move(*p));
    }

private:
    friend class MutexGuard<T>;
    Semaphore sem_{1};
    T value_;
};

// ---------------------------------------------------------------- RwLock

template <class T>
class RwLock;

template <class T>
class RwLockReadGuard {
public:
    RwLockReadGuard(const T* v, SemaphorePermit p) : v_(v), permit_(std::move(p)) {}
    RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
    const T& operator*() const noexcept { return *v_; }
    const T* operator->() const noexcept { return v_; }

private:
    const T* v_;
    SemaphorePermit permit_;
};

template <class T>
class RwLockWriteGuard {
public:
    RwLockWriteGuard(T* v, SemaphorePermit p) : v_(v), permit_(std::move(p)) {}
    RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
    T& operator*() const noexcept { return *v_; }
    T* operator->() const noexcept { return v_; }

private:
    T* v_;
    SemaphorePermit permit_;
};

// An async reader-writer lock, fair in arrival order: a waiting writer holds
// back readers that come after it.
template <class T>
class RwLock {
public:
    static constexpr size_t kMaxReaders = size_t{1} << 30;

    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    struct Read : Semaphore::Acquire {
        Read(RwLock* l) : Semaphore::Acquire(l->sem_, 1), l(l) {}
        RwLockReadGuard<T> await_resume() {
            await_resume_granted();
            return RwLockReadGuard<T>(&l->value_, SemaphorePermit(&l->sem_, 1));
        }
        RwLock* l;
    };
    struct Write : Semaphore::Acquire {
        Write(RwLock* l) : Semaphore::Acquire(l->sem_, kMaxReaders), l(l) {}
        RwLockWriteGuard<T> await_resume() {
            await_resume_granted();
            return RwLockWriteGuard<T>(&l->value_, SemaphorePermit(&l->sem_, kMaxReaders));
        }
        RwLock* l;
    };
    Read read() { return Read(this); }
    Write write() { return Write(this); }

private:
    Semaphore sem_{kMaxReaders};
    T value_;
};

// ---------------------------------------------------------------- Notify

// Wakes waiting tasks. notify_one with nobody waiting stores one wake-up
// (at most one) that the next `notified()` takes at once.
class Notify {
public:
    void notify_one();
    // Wakes everyone waiting now; stores nothing.
    void notify_waiters();

    struct Notified {
        Notify& n;
        runtime::detail::SlotRef slot;
        bool early = false;
        bool cancelled_early = false;
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        void await_resume();
    };
    Notified notified() { return Notified{*this, nullptr, false, false}; }

private:
    std::mutex mu_;
    bool stored_ = false;
    std::deque<runtime::detail::SlotRef> waiters_;
};

}  // namespace varn_base::sync
