#include "varn_base/sync.hpp"

#include <algorithm>

#include "varn_base/panic.hpp"

namespace varn_base::sync {

using runtime::detail::SlotRef;
using runtime::detail::Wake;

// ------------------------------------------------------------ permits

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
        n_ = std::exchange(o.n_, 0);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    if (sem_ != nullptr && n_ > 0) sem_->add_permits(n_);
    sem_ = nullptr;
    n_ = 0;
}

std::optional<SemaphorePermit> SemaphorePermit::split(size_t n) noexcept {
    if (n > n_) return std::nullopt;
    n_ -= n;
    return SemaphorePermit(sem_, n);
}

void SemaphorePermit::merge(SemaphorePermit&& other) noexcept {
    if (other.sem_ != sem_ && sem_ != nullptr) panic("merging permits of different semaphores");
    sem_ = other.sem_;
    n_ += std::exchange(other.n_, 0);
    other.sem_ = nullptr;
}

OwnedSemaphorePermit& OwnedSemaphorePermit::operator=(OwnedSemaphorePermit&& o) noexcept {
    if (this != &o) {
        release();
        sem_ = std::move(o.sem_);
        n_ = std::exchange(o.n_, 0);
    }
    return *this;
}

void OwnedSemaphorePermit::release() noexcept {
    if (sem_ && n_ > 0) sem_->add_permits(n_);
    sem_.reset();
    n_ = 0;
}

std::optional<OwnedSemaphorePermit> OwnedSemaphorePermit::split(size_t n) {
    if (n > n_) return std::nullopt;
    n_ -= n;
    return OwnedSemaphorePermit(sem_, n);
}

void OwnedSemaphorePermit::merge(OwnedSemaphorePermit&& other) noexcept {
    if (other.sem_ != sem_ && sem_) panic("merging permits of different semaphores");
    sem_ = std::move(other.sem_);
    n_ += std::exchange(other.n_, 0);
}

// ------------------------------------------------------------ Semaphore

size_t Semaphore::available_permits() const {
    std::lock_guard lk(mu_);
    return permits_;
}

size_t Semaphore::queued() const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                             [](const SlotRef& s) { return !s->is_fired(); }));
}

bool Semaphore::is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

void Semaphore::grant_locked(std::vector<SlotRef>& out) {
    while (!waiters_.empty()) {
        auto& head = waiters_.front();
        if (head->is_fired()) {  // cancelled while queued: drop it
            waiters_.pop_front();
            continue;
        }
        if (head->n > permits_) break;  // strict FIFO: later requests wait behind it
        // Claim the slot under our lock so that cancellation cannot take it
        // after we counted the permits out.
        bool expected = false;
        if (head->fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            permits_ -= head->n;
            head->reason = Wake::Ready;
            out.push_back(std::move(head));
        }
        waiters_.pop_front();
    }
}

namespace {
void resume_granted(std::vector<SlotRef>& granted) {
    for (auto& s : granted) s->core->schedule(s->handle, s->branch);
}
}  // namespace

void Semaphore::add_permits(size_t n) {
    std::vector<SlotRef> granted;
    {
        std::lock_guard lk(mu_);
        permits_ += n;
        grant_locked(granted);
    }
    resume_granted(granted);
}

void Semaphore::close() {
    std::deque<SlotRef> waiters;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->fire(Wake::Closed);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(size_t n) {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(TryAcquireError::Closed);
    if (!waiters_.empty() || permits_ < n) return std::unexpected(TryAcquireError::NoPermits);
    permits_ -= n;
    return SemaphorePermit(this, n);
}

std::expected<OwnedSemaphorePermit, TryAcquireError> Semaphore::try_acquire_owned(std::shared_ptr<Semaphore> s,
                                                                                 size_t n) {
    auto p = s->try_acquire(n);
    if (!p) return std::unexpected(p.error());
    p->forget();
    return OwnedSemaphorePermit(std::move(s), n);
}

bool Semaphore::Acquire::await_ready() {
    std::lock_guard lk(sem_.mu_);
    if (sem_.closed_) {
        state_ = State::Closed;
        return true;
    }
    if (sem_.waiters_.empty() && sem_.permits_ >= n_) {
        sem_.permits_ -= n_;
        state_ = State::Got;
        return true;
    }
    return false;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> h) {
    slot_ = runtime::detail::begin_wait(h);
    if (!slot_) {
        state_ = State::CancelledEarly;
        return false;
    }
    slot_->n = n_;
    std::lock_guard lk(sem_.mu_);
    if (sem_.closed_) {
        if (!slot_->claim()) return true;
        state_ = State::Closed;
        return false;
    }
    if (sem_.waiters_.empty() && sem_.permits_ >= n_) {
        if (!slot_->claim()) return true;
        sem_.permits_ -= n_;
        state_ = State::Got;
        return false;
    }
    sem_.waiters_.push_back(slot_);
    return true;
}

bool Semaphore::Acquire::await_resume_granted() {
    switch (state_) {
        case State::Got:
            return true;
        case State::Closed:
            return false;
        case State::CancelledEarly:
            throw runtime::TaskCancelled{};
        case State::Pending:
            break;
    }
    switch (slot_->reason) {
        case Wake::Ready:
            return true;
        case Wake::Closed:
            return false;
        default: {
            std::vector<SlotRef> granted;
            {
                std::lock_guard lk(sem_.mu_);
                std::erase(sem_.waiters_, slot_);
                // Our leaving may let the requests behind us through.
                sem_.grant_locked(granted);
            }
            resume_granted(granted);
            throw runtime::TaskCancelled{};
        }
    }
}

// ------------------------------------------------------------ Notify

void Notify::notify_one() {
    std::lock_guard lk(mu_);
    while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (w->fire(Wake::Ready)) return;
    }
    stored_ = true;
}

void Notify::notify_waiters() {
    std::deque<SlotRef> waiters;
    {
        std::lock_guard lk(mu_);
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->fire(Wake::Ready);
}

bool Notify::Notified::await_ready() {
    std::lock_guard lk(n.mu_);
    if (n.stored_) {
        n.stored_ = false;
        early = true;
        return true;
    }
    return false;
}

bool Notify::Notified::await_suspend(std::coroutine_handle<> h) {
    slot = runtime::detail::begin_wait(h);
    if (!slot) return cancelled_early = true, false;
    std::lock_guard lk(n.mu_);
    if (n.stored_) {
        if (!slot->claim()) return true;
        n.stored_ = false;
        early = true;
        return false;
    }
    n.waiters_.push_back(slot);
    return true;
}

void Notify::Notified::await_resume() {
    if (early) return;
    if (cancelled_early) throw runtime::TaskCancelled{};
    if (slot->reason == Wake::Cancelled) {
        std::lock_guard lk(n.mu_);
        std::erase(n.waiters_, slot);
        throw runtime::TaskCancelled{};
    }
}

}  // namespace varn_base::sync
