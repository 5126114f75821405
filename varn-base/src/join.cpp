#include "varn_base/join.hpp"

#include <condition_variable>

namespace varn_base::runtime {
namespace detail {

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const TaskCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

void BranchCoro::promise_type::Final::await_suspend(std::coroutine_handle<promise_type> h) noexcept {
    auto& p = h.promise();
    p.group->branch_done(p.index);
}

void Group::branch_done(size_t index) {
    if (!first_failure && probes[index]()) {
        first_failure = index;
        if (cancel_on_failure)
            for (size_t j = 0; j < branches.size(); ++j)
                if (j != index) core->cancel_branch(&branches[j]);
    }
    if (--remaining == 0) core->schedule(parent, parent_branch);
}

void GroupAwaiter::await_suspend(std::coroutine_handle<> h) {
    g.core = current_core();
    g.parent_branch = current_branch();
    g.parent = h;
    if (g.core == nullptr) panic("branches must run inside a task");
    for (auto& b : g.branches) g.core->add_branch(g.parent_branch, &b);
    for (size_t i = 0; i < coros.size(); ++i) g.core->schedule(coros[i].h, &g.branches[i]);
}

void GroupAwaiter::await_resume() {
    if (coros.empty()) return;
    for (auto& b : g.branches) g.core->remove_branch(&b);
    if (g.core->is_cancelled(g.parent_branch)) throw TaskCancelled{};
}

}  // namespace detail

namespace background {
namespace {
struct Registry {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
};
Registry& registry() {
    static Registry* r = new Registry();  // outlives static destruction
    return *r;
}
}  // namespace

void spawn(Task<void> task) {
    auto& r = registry();
    {
        std::lock_guard lk(r.mu);
        ++r.running;
    }
    auto h = runtime::spawn(std::move(task));
    h.state()->on_complete([] {
        auto& reg = registry();
        std::lock_guard lk(reg.mu);
        if (--reg.running == 0) reg.idle.notify_all();
    });
}

size_t len() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return r.running;
}

void drain() {
    if (on_worker_thread()) panic("background::drain called on a runtime worker thread");
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.idle.wait(lk, [&] { return r.running == 0; });
}
}  // namespace background

}  // namespace varn_base::runtime
