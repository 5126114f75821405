#pragma once
// Runs a batch of independent blocking jobs side by side, at most `width` at
// once, for the synchronous state code (serialization writes, version-1
// block loads, the file metadata read-ahead).
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace varn_revision::state::detail {

// Runs job(i) for every i below n. The calling thread works through the
// indices itself and up to width - 1 helpers from the runtime's blocking pool
// join in. A helper that starts only after every index has been taken leaves
// at once, so the call never waits for a pool thread to come free (a busy
// pool, even one full of callers like this one, cannot stall it); it returns
// once no helper is inside a job any more. The answer has one entry per
// index: true when that job ended by throwing.
std::vector<bool> run_bounded(size_t n, size_t width, const std::function<void(size_t)>& job);

// One job beside the caller's own work: started on the blocking pool at
// once, and finished before the owner goes (`finish`, or the destructor).
// When no pool thread has picked it up by then it never runs.
class SideJob {
public:
    explicit SideJob(std::function<void()> job);
    ~SideJob() { finish(); }
    SideJob(const SideJob&) = delete;
    SideJob& operator=(const SideJob&) = delete;
    // Waits while the job runs; afterwards it never starts.
    void finish();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace varn_revision::state::detail
