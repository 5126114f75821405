#pragma once
// The engine's process-wide async runtime and compute pool.
//
//  - `handle()` gives the runtime of the calling thread when that is one of
//    ours (a worker or blocking-pool thread), otherwise the engine runtime,
//    built on first use and kept until the process exits.
//  - `spawn` runs a Task as a task of its own, passing the caller's
//    VARN_CONTEXT on to it; `spawn_blocking` runs a closure on the runtime's
//    elastic blocking pool; `spawn_compute` runs a closure on the fixed
//    compute pool. All three give a JoinHandle; dropping it does not cancel.
//  - `block_on` lets a synchronous caller (not a worker thread) wait for a task.
//
// Asio stays inside the library's sources; this header is cheap to include.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "varn_base/clock.hpp"
#include "varn_base/dirs.hpp"
#include "varn_base/panic.hpp"
#include "varn_base/task.hpp"
#include "varn_base/task_local.hpp"

namespace varn_base::runtime {

// ---------------------------------------------------------------- sizing

struct ThreadCounts {
    uint64_t workers = 0;
    uint64_t blocking = 0;
    uint64_t compute = 0;
    friend bool operator==(const ThreadCounts&, const ThreadCounts&) = default;
};

// An unsigned decimal count: one optional leading '+', then only digits, no
// more than fits in 64 bits; 0 counts as absent.
std::optional<uint64_t> parse_count(std::string_view text) noexcept;
// The variable `name` read through `env` (the process environment by default)
// and parsed with parse_count.
std::optional<uint64_t> env_count(const char* name);
std::optional<uint64_t> env_count(const char* name, const EnvLookup& env);
// Processor count for the defaults (at least 1).
uint64_t cpu_count() noexcept;
// workers max(c, 2), blocking min(2c + 2, 128), compute max(c - 1, 2).
ThreadCounts default_counts(uint64_t cpus) noexcept;
// Shares a budget of `budget` threads out among the defaults (at least 2 each).
ThreadCounts apportion(ThreadCounts defaults, uint64_t budget) noexcept;
// The defaults, shared out under VARN_MAX_THREADS when it is set and smaller.
ThreadCounts thread_counts();
ThreadCounts thread_counts_from(const EnvLookup& env, uint64_t cpus);
// VARN_COMPUTE_THREADS, else the `compute` count; builds nothing.
uint64_t compute_threads();
uint64_t compute_threads_from(const EnvLookup& env, uint64_t cpus);

// A thread name within Linux's 15-byte limit: prefix + number when it fits,
// else the prefix is cut from its end so the whole number stays.
std::string thread_name(std::string_view prefix, uint64_t number);

// ---------------------------------------------------------------- runtime

struct RuntimeOptions {
    size_t workers = 2;
    size_t max_blocking = 4;
    Clock::duration blocking_keep_alive = std::chrono::seconds(10);
    // Null: a real clock driven by the runtime's own timers.
    std::shared_ptr<Clock> clock;
};

enum class Flavor : uint8_t { MultiThread, CurrentThread };

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    virtual ~Runtime() = default;
    virtual Flavor flavor() const noexcept = 0;
    virtual Clock& clock() noexcept = 0;
    virtual size_t worker_count() const noexcept = 0;
    // Runs fn(arg) on a worker thread soon.
    virtual void post(void (*fn)(void* arg), void* arg) = 0;
    // As post, for work that continues what the calling worker is finishing
    // (a task woken by the one running here): on one of this runtime's
    // workers it is queued behind the current work without waking another
    // thread; elsewhere it is a plain post.
    virtual void post_continuation(void (*fn)(void* arg), void* arg) { post(fn, arg); }
    // As post (or post_continuation), holding `owner` until the job is done.
    // A job still pending at shutdown calls drop(arg) instead of fn(arg), so
    // that a task queued to run can end its frames rather than stay alive,
    // suspended, with nobody left to run it.
    virtual void post_owned(std::shared_ptr<void> owner, void (*fn)(void* arg), void (*drop)(void* arg), void* arg,
                            bool continuation) = 0;
    // Runs `job` on the blocking pool.
    virtual void post_blocking(std::move_only_function<void()> job) = 0;
    // Threads the blocking pool holds now.
    virtual size_t blocking_threads() const = 0;
    // Stops the workers and joins all threads. Tasks still pending are not
    // run again: their queued runs are dropped, which ends their frames. For runtimes built by `build`; the engine's
    // never stops.
    virtual void shutdown() = 0;
};

using Handle = std::shared_ptr<Runtime>;

// Builds a runtime of its own (tests, tools). Fatal when threads can't start.
Handle build(RuntimeOptions options);

// Keeps a built runtime for a scope and shuts it down at the end.
class OwnedRuntime {
public:
    explicit OwnedRuntime(RuntimeOptions options) : rt_(build(std::move(options))) {}
    ~OwnedRuntime() { rt_->shutdown(); }
    OwnedRuntime(const OwnedRuntime&) = delete;
    OwnedRuntime& operator=(const OwnedRuntime&) = delete;
    const Handle& handle() const noexcept { return rt_; }
    Runtime* operator->() const noexcept { return rt_.get(); }

private:
    Handle rt_;
};

// The calling thread's runtime when it is one of ours, else the engine
// runtime (built on the first such call, together with the compute pool's
// warm-up). Takes no lock on our own threads.
Handle handle();
// The runtime of the calling thread, or null.
Runtime* current() noexcept;
// Whether the calling thread is a worker of some runtime of ours.
bool on_worker_thread() noexcept;

// ---------------------------------------------------------------- join handles

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

    bool valid() const noexcept { return state_ != nullptr; }
    bool is_finished() const { return state_->is_finished(); }
    // Cancels the task; awaiting the handle then gives the "cancelled" failure
    // (unless the task finished first).
    void abort() const { state_->abort(); }

    struct Awaiter {
        std::shared_ptr<detail::JoinState<T>> st;
        detail::SlotRef slot;
        bool cancelled_early = false;
        bool await_ready() const { return st->is_finished(); }
        bool await_suspend(std::coroutine_handle<> h) {
            slot = detail::begin_wait(h);
            if (!slot) return cancelled_early = true, false;
            if (st->add_waiter(slot)) return true;
            return !slot->claim();  // finished meanwhile: carry on
        }
        std::expected<T, JoinError> await_resume() {
            if (cancelled_early) throw TaskCancelled{};
            if (slot && slot->reason == detail::Wake::Cancelled) {
                st->remove_waiter(slot);
                throw TaskCancelled{};
            }
            return take(*st);
        }
    };
    // The task's value, or why there is none. Await a handle once.
    Awaiter operator co_await() && { return Awaiter{std::move(state_), nullptr, false}; }
    Awaiter join() && { return Awaiter{std::move(state_), nullptr, false}; }

    // For synchronous callers (not on a worker thread).
    std::expected<T, JoinError> wait() && {
        state_->wait_blocking();
        return take(*std::exchange(state_, nullptr));
    }

    const std::shared_ptr<detail::JoinState<T>>& state() const noexcept { return state_; }

    static std::expected<T, JoinError> take(detail::JoinState<T>& s) {
        if (s.error()) return std::unexpected(*s.error());
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*s.value);
        }
    }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// ---------------------------------------------------------------- spawning

template <class T>
JoinHandle<T> spawn_on(Runtime& rt, Task<T> task, std::optional<task_local::Value> ctx) {
    auto state = std::make_shared<detail::JoinState<T>>();
    auto root = detail::run_root<T>(std::move(task), state);
    detail::TaskCore::launch(rt, ctx ? std::move(*ctx) : task_local::Value{}, state, root);
    return JoinHandle<T>(std::move(state));
}

// Spawns `task` on handle(), with the caller's VARN_CONTEXT (if any).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    auto ctx = task_local::get();
    return spawn_on(*handle(), std::move(task), std::move(ctx));
}

namespace detail {
template <class R, class F>
void run_job(JoinState<R>& st, F& f, task_local::Value& ctx) {
    if (st.abort_requested()) {
        st.set_error(JoinError::cancelled());
    } else {
        task_local::detail::SlotGuard guard(ctx ? &ctx : nullptr);
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                st.value.emplace();
            } else {
                st.value.emplace(f());
            }
        } catch (...) {
            st.set_error_from_current_exception();
        }
    }
    st.complete();
}
}  // namespace detail

// Runs `f` on the blocking pool of handle(); `f` sees the caller's context.
// A job aborted before it starts does not run.
template <class F>
auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    auto ctx = task_local::get().value_or(task_local::Value{});
    handle()->post_blocking([state, f = std::move(f), ctx = std::move(ctx)]() mutable {
        detail::run_job<R>(*state, f, ctx);
    });
    return JoinHandle<R>(std::move(state));
}

// ---------------------------------------------------------------- compute pool

// A fixed pool of threads "varn-compute-{i}" with 256 KiB stacks for
// CPU-heavy jobs. Jobs see the spawning code's VARN_CONTEXT.
class ComputePool {
public:
    explicit ComputePool(size_t threads);
    ~ComputePool();  // joins the threads (the engine's pool is never destroyed)
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    size_t size() const noexcept;
    // Runs `job` on one of the pool's threads. A job that panics ends the
    // process: nobody could observe its failure.
    void spawn(std::move_only_function<void()> job);

    struct Impl;

private:
    Impl* impl_;
};

// The process-wide compute pool (size compute_threads()), built on first use.
ComputePool& compute_pool();

// Runs `f` on `pool` and gives its result through a JoinHandle.
template <class F>
auto spawn_compute_on(ComputePool& pool, F f) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    auto ctx = task_local::get().value_or(task_local::Value{});
    pool.spawn([state, f = std::move(f), ctx = std::move(ctx)]() mutable { detail::run_job<R>(*state, f, ctx); });
    return JoinHandle<R>(std::move(state));
}
template <class F>
auto spawn_compute(F f) {
    return spawn_compute_on(compute_pool(), std::move(f));
}

// ---------------------------------------------------------------- small awaits

// Lets other work run; also a cancellation point.
struct YieldNow {
    detail::SlotRef slot;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        slot = detail::begin_wait(h);
        if (slot) slot->fire(detail::Wake::Ready);
        return slot != nullptr;
    }
    void await_resume() const { detail::throw_if_cancelled(slot); }
};
inline YieldNow yield_now() { return {}; }

// ---------------------------------------------------------------- block_on

// Runs `task` on handle() and blocks the calling thread until it ends. Its
// value is returned; a panic in it panics here with the same message.
// Must not be called on a worker thread (it would hold up the runtime).
template <class T>
T block_on(Task<T> task) {
    if (on_worker_thread()) panic("block_on called on a runtime worker thread");
    auto r = spawn_on(*handle(), std::move(task), task_local::get()).wait();
    if (!r) panic(r.error().is_panic() ? r.error().panic_message() : std::string("task was cancelled"));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace varn_base::runtime

namespace varn_base::task_local {

namespace detail {
// Sets the running branch's VARN_CONTEXT for the lifetime of the guard.
class BranchScope {
public:
    explicit BranchScope(Value v);
    ~BranchScope();
    BranchScope(const BranchScope&) = delete;
    BranchScope& operator=(const BranchScope&) = delete;

private:
    runtime::detail::Branch* branch_;
    Value saved_;
};
}  // namespace detail

// Runs `inner` with `value` in VARN_CONTEXT; what was there before comes
// back when it ends (also when it fails or is cancelled).
template <class T>
Task<T> scope(Value value, Task<T> inner) {
    detail::BranchScope guard(std::move(value));
    co_return co_await std::move(inner);
}

// The slot itself, for code that names it: VARN_CONTEXT.scope(value, task),
// VARN_CONTEXT.get(), VARN_CONTEXT.get_required().
struct ContextSlot {
    template <class T>
    Task<T> scope(Value value, Task<T> inner) const {
        return task_local::scope(std::move(value), std::move(inner));
    }
    template <class F>
    decltype(auto) sync_scope(Value value, F&& f) const {
        return task_local::sync_scope(std::move(value), std::forward<F>(f));
    }
    std::optional<Value> get() const { return task_local::get(); }
    Value get_required() const { return task_local::get_required(); }
};
inline constexpr ContextSlot VARN_CONTEXT{};

}  // namespace varn_base::task_local
