#include "bounded_jobs.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "varn_base/runtime.hpp"

namespace varn_revision::state::detail {

namespace {

struct Batch {
    std::mutex mu;
    std::condition_variable idle;
    size_t next = 0;
    size_t n = 0;
    size_t active = 0;   // helpers inside `work`
    bool closed = false; // the caller is done: late helpers leave
    const std::function<void(size_t)>* job = nullptr;
    std::vector<bool> threw;
};

void work(Batch& b) {
    for (;;) {
        size_t i;
        {
            std::lock_guard lk(b.mu);
            if (b.next >= b.n) return;
            i = b.next++;
        }
        bool threw = false;
        try {
            (*b.job)(i);
        } catch (...) {
            threw = true;
        }
        if (threw) {
            std::lock_guard lk(b.mu);
            b.threw[i] = true;
        }
    }
}

}  // namespace

std::vector<bool> run_bounded(size_t n, size_t width, const std::function<void(size_t)>& job) {
    auto batch = std::make_shared<Batch>();
    batch->n = n;
    batch->job = &job;
    batch->threw.assign(n, false);
    const size_t helpers = n < 2 || width < 2 ? 0 : std::min(n, width) - 1;
    for (size_t h = 0; h < helpers; ++h) {
        (void)varn_base::runtime::spawn_blocking([batch] {
            {
                std::lock_guard lk(batch->mu);
                if (batch->closed) return;
                ++batch->active;
            }
            work(*batch);
            std::lock_guard lk(batch->mu);
            if (--batch->active == 0) batch->idle.notify_all();
        });
    }
    work(*batch);
    std::unique_lock lk(batch->mu);
    batch->closed = true;
    batch->idle.wait(lk, [&] { return batch->active == 0; });
    batch->job = nullptr;
    return std::move(batch->threw);
}

struct SideJob::Shared {
    std::mutex mu;
    std::condition_variable done;
    bool started = false;
    bool finished = false;
    bool closed = false;
    std::function<void()> job;
};

SideJob::SideJob(std::function<void()> job) : shared_(std::make_shared<Shared>()) {
    shared_->job = std::move(job);
    (void)varn_base::runtime::spawn_blocking([s = shared_] {
        {
            std::lock_guard lk(s->mu);
            if (s->closed) return;
            s->started = true;
        }
        try {
            s->job();
        } catch (...) {
            // A read-ahead is best effort: its failure changes nothing.
        }
        std::lock_guard lk(s->mu);
        s->finished = true;
        s->done.notify_all();
    });
}

void SideJob::finish() {
    if (!shared_) return;
    {
        std::unique_lock lk(shared_->mu);
        shared_->closed = true;
        shared_->done.wait(lk, [&] { return !shared_->started || shared_->finished; });
    }
    // The job's captures go with the caller, not with a pool thread.
    shared_->job = nullptr;
    shared_.reset();
}

}  // namespace varn_revision::state::detail
