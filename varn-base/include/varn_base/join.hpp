#pragma once
// Structured concurrency on top of the runtime:
//  - JoinSet<T>: spawned tasks joined in completion order; dropping the set
//    aborts what is still running.
//  - try_join / try_join_all: run branches concurrently inside the current
//    task; the first failure cancels the others and is returned.
//  - join_all: run branches concurrently inside the current task and wait for
//    all; a panic is reported for the first branch in argument order.
//  - background: a process-wide set of fire-and-forget tasks that shutdown
//    and tests can drain.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"

namespace varn_base::runtime {

// ---------------------------------------------------------------- JoinSet

template <class T>
class JoinSet {
public:
    using Result = std::expected<T, JoinError>;

    JoinSet() : shared_(std::make_shared<Shared>()) {}
    ~JoinSet() { abort_all(); }
    JoinSet(JoinSet&&) noexcept = default;
    JoinSet& operator=(JoinSet&& o) noexcept {
        if (this != &o) {
            abort_all();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }

    // Spawns `task` (with the caller's context) into the set.
    void spawn(Task<T> task) { add(runtime::spawn(std::move(task)).state()); }
    void spawn_on(Runtime& rt, Task<T> task) {
        add(runtime::spawn_on(rt, std::move(task), task_local::get()).state());
    }

    // Tasks spawned and not yet joined (finished ones included).
    size_t len() const {
        std::lock_guard lk(shared_->mu);
        return shared_->running.size() + shared_->finished.size();
    }
    bool is_empty() const { return len() == 0; }

    void abort_all() {
        if (!shared_) return;
        std::vector<std::shared_ptr<detail::JoinState<T>>> running;
        {
            std::lock_guard lk(shared_->mu);
            for (auto& [k, st] : shared_->running) running.push_back(st);
        }
        for (auto& st : running) st->abort();
    }

    // The next task to finish: its value or join failure; none when empty.
    std::optional<Result> try_join_next() {
        std::lock_guard lk(shared_->mu);
        return pop_locked();
    }

    struct Awaiter {
        std::shared_ptr<typename JoinSet::Shared> sh;
        detail::SlotRef slot;
        std::optional<Result> out;
        bool cancelled_early = false;
        bool await_ready() {
            std::lock_guard lk(sh->mu);
            if (sh->finished.empty() && !sh->running.empty()) return false;
            out = JoinSet::pop_from(*sh);
            return true;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            slot = detail::begin_wait(h);
            if (!slot) return cancelled_early = true, false;
            std::lock_guard lk(sh->mu);
            if (!sh->finished.empty() || sh->running.empty()) {
                if (!slot->claim()) return true;
                out = JoinSet::pop_from(*sh);
                return false;
            }
            sh->waiter = slot;
            return true;
        }
        std::optional<Result> await_resume() {
            if (cancelled_early) throw TaskCancelled{};
            if (out) return std::move(out);
            if (!slot) return std::nullopt;
            std::lock_guard lk(sh->mu);
            if (sh->waiter == slot) sh->waiter.reset();
            if (slot->reason == detail::Wake::Cancelled) throw TaskCancelled{};
            return JoinSet::pop_from(*sh);
        }
    };
    // Waits for the next task to finish; none when the set is empty.
    Awaiter join_next() { return Awaiter{shared_, {}, {}, false}; }

private:
    struct Shared {
        std::mutex mu;
        std::unordered_map<detail::JoinStateBase*, std::shared_ptr<detail::JoinState<T>>> running;
        std::deque<std::shared_ptr<detail::JoinState<T>>> finished;
        detail::SlotRef waiter;
    };

    static std::optional<Result> pop_from(Shared& sh) {
        if (sh.finished.empty()) return std::nullopt;
        auto st = std::move(sh.finished.front());
        sh.finished.pop_front();
        return JoinHandle<T>::take(*st);
    }
    std::optional<Result> pop_locked() { return pop_from(*shared_); }

    void add(std::shared_ptr<detail::JoinState<T>> st) {
        {
            std::lock_guard lk(shared_->mu);
            shared_->running.emplace(st.get(), st);
        }
        std::weak_ptr<Shared> weak = shared_;
        detail::JoinStateBase* key = st.get();
        st->on_complete([weak, key] {
            auto sh = weak.lock();
            if (!sh) return;
            detail::SlotRef w;
            {
                std::lock_guard lk(sh->mu);
                auto it = sh->running.find(key);
                if (it == sh->running.end()) return;
                sh->finished.push_back(std::move(it->second));
                sh->running.erase(it);
                w = std::move(sh->waiter);
            }
            if (w) w->fire(detail::Wake::Ready);
        });
    }

    std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------- branches

namespace detail {

struct Group;

struct BranchCoro {
    struct promise_type {
        Group* group = nullptr;
        size_t index = 0;
        BranchCoro get_return_object() {
            return BranchCoro{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<promise_type> h) noexcept;
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    explicit BranchCoro(std::coroutine_handle<promise_type> h) : h(h) {}
    BranchCoro(BranchCoro&& o) noexcept : h(std::exchange(o.h, {})) {}
    BranchCoro& operator=(BranchCoro&&) = delete;
    ~BranchCoro() {
        if (h) h.destroy();
    }
    std::coroutine_handle<promise_type> h;
};

// The state of one try_join / join_all: the branches' strands and the
// bookkeeping that resumes the parent when the last branch ends. Touched only
// on the task's own run queue, so it needs no lock of its own.
struct Group {
    Group(size_t n, bool cancel_on_failure)
        : branches(n), probes(n), remaining(n), cancel_on_failure(cancel_on_failure) {}

    std::vector<Branch> branches;
    std::vector<std::function<bool()>> probes;  // did branch i fail?
    size_t remaining;
    bool cancel_on_failure;
    std::optional<size_t> first_failure;  // the first to fail, in time
    TaskCore* core = nullptr;
    Branch* parent_branch = nullptr;
    std::coroutine_handle<> parent;

    void branch_done(size_t index);
};

struct GroupAwaiter {
    Group& g;
    std::vector<BranchCoro>& coros;
    bool await_ready() const noexcept { return coros.empty(); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume();
};

template <class T>
struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
};

template <class T>
BranchCoro run_branch(Task<T> t, Outcome<T>* out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            out->value.emplace();
        } else {
            out->value.emplace(co_await std::move(t));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
}

bool is_cancellation(const std::exception_ptr& e);

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

// A branch failed when it threw (other than by being cancelled) or, for an
// expected result, gave an error.
template <class T>
bool outcome_failed(const Outcome<T>& o) {
    if (o.error) return !is_cancellation(o.error);
    if constexpr (IsExpected<T>::value) return o.value && !o.value->has_value();
    return false;
}

template <class T>
void add_branch(std::vector<BranchCoro>& coros, Group& g, Task<T> t, Outcome<T>& out) {
    size_t i = coros.size();
    coros.push_back(run_branch<T>(std::move(t), &out));
    coros.back().h.promise().group = &g;
    coros.back().h.promise().index = i;
    g.probes[i] = [&out] { return outcome_failed<T>(out); };
}

}  // namespace detail

// Runs `a` and `b` concurrently inside the current task. The first failure
// (an error value, or a panic) cancels the other branch; once both have
// ended, that failure is returned (a panic is re-thrown). Both values on
// success.
template <class A, class B, class E>
Task<std::expected<std::pair<A, B>, E>> try_join(Task<std::expected<A, E>> a, Task<std::expected<B, E>> b) {
    detail::Outcome<std::expected<A, E>> oa;
    detail::Outcome<std::expected<B, E>> ob;
    detail::Group g(2, true);
    std::vector<detail::BranchCoro> coros;
    coros.reserve(2);
    detail::add_branch(coros, g, std::move(a), oa);
    detail::add_branch(coros, g, std::move(b), ob);
    co_await detail::GroupAwaiter{g, coros};
    if (g.first_failure == 0u) {
        if (oa.error) std::rethrow_exception(oa.error);
        co_return std::unexpected(std::move(oa.value->error()));
    }
    if (g.first_failure == 1u) {
        if (ob.error) std::rethrow_exception(ob.error);
        co_return std::unexpected(std::move(ob.value->error()));
    }
    if (oa.error) std::rethrow_exception(oa.error);
    if (ob.error) std::rethrow_exception(ob.error);
    co_return std::pair<A, B>(std::move(**oa.value), std::move(**ob.value));
}

// Runs all tasks concurrently inside the current task and waits for all. A
// failure is re-thrown for the first branch in argument order that failed.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> join_all(std::vector<Task<T>> tasks) {
    std::vector<detail::Outcome<T>> outs(tasks.size());
    detail::Group g(tasks.size(), false);
    std::vector<detail::BranchCoro> coros;
    coros.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) detail::add_branch(coros, g, std::move(tasks[i]), outs[i]);
    co_await detail::GroupAwaiter{g, coros};
    for (auto& o : outs)
        if (o.error) std::rethrow_exception(o.error);
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(outs.size());
        for (auto& o : outs) values.push_back(std::move(*o.value));
        co_return values;
    }
}

// As try_join over any number of branches of one type.
template <class T, class E>
Task<std::expected<std::vector<T>, E>> try_join_all(std::vector<Task<std::expected<T, E>>> tasks) {
    std::vector<detail::Outcome<std::expected<T, E>>> outs(tasks.size());
    detail::Group g(tasks.size(), true);
    std::vector<detail::BranchCoro> coros;
    coros.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) detail::add_branch(coros, g, std::move(tasks[i]), outs[i]);
    co_await detail::GroupAwaiter{g, coros};
    if (g.first_failure) {
        auto& o = outs[*g.first_failure];
        if (o.error) std::rethrow_exception(o.error);
        co_return std::unexpected(std::move(o.value->error()));
    }
    for (auto& o : outs)
        if (o.error) std::rethrow_exception(o.error);
    std::vector<T> values;
    values.reserve(outs.size());
    for (auto& o : outs) values.push_back(std::move(**o.value));
    co_return values;
}

// ---------------------------------------------------------------- background

// A process-wide set of fire-and-forget tasks. `drain` lets shutdown (and
// tests) wait until every one of them, including those spawned meanwhile,
// has ended.
namespace background {
void spawn(Task<void> task);
size_t len();
// Blocks the calling thread (not a worker thread) until the set is empty.
void drain();
}  // namespace background

}  // namespace varn_base::runtime
