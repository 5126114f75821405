#pragma once
// The engine's coroutine task type and the machinery under every wait.
//
// A Task<T> is a lazy coroutine: it starts when awaited (inside another task)
// or when spawned as a task of its own (runtime.hpp). A spawned task runs on
// the runtime's worker threads, but never on two threads at once: its
// resumptions go through the task's own run queue. Code inside one task may
// still run several branches concurrently (try_join, join_all), interleaved
// on that queue.
//
// Cancellation is cooperative and arrives at suspension points: a cancelled
// task (or branch) gets `runtime::TaskCancelled` thrown from its current or
// next co_await, so destructors run as the exception unwinds. Never swallow
// TaskCancelled; let it reach the task boundary, which reports "cancelled".
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varn_base/clock.hpp"
#include "varn_base/task_local.hpp"

namespace varn_base {

template <class T = void>
class Task;

namespace runtime {

class Runtime;

// Thrown at a suspension point of a cancelled task or branch. Deliberately
// not a std::exception, so `catch (const std::exception&)` does not catch it.
struct TaskCancelled {};

// Why a joined task did not give a value. to_string(): "panicked" or
// "cancelled"; the panic's message is kept beside it.
class JoinError {
public:
    enum class Kind : uint8_t { Cancelled, Panicked };

    static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    static JoinError panicked(std::string message) { return JoinError(Kind::Panicked, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
    const std::string& panic_message() const noexcept { return message_; }
    std::string to_string() const { return is_panic() ? "panicked" : "cancelled"; }
    friend bool operator==(const JoinError&, const JoinError&) = default;

private:
    JoinError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

namespace detail {

class TaskCore;
struct WaitSlot;
using SlotRef = std::shared_ptr<WaitSlot>;

// One concurrently running strand of a task: the task itself, or a branch of
// a try_join / join_all inside it. Owns the branch's view of VARN_CONTEXT and
// its cancellation. Guarded by the task's lock.
struct Branch {
    Branch* parent = nullptr;
    std::vector<Branch*> children;
    bool cancelled = false;
    task_local::Value ctx;
    std::weak_ptr<WaitSlot> wait;  // the wait the branch is suspended in, if any
};

enum class Wake : uint8_t { None, Ready, Closed, Cancelled, Elapsed };

// One suspension of one branch. Whoever fires it first (the awaited source,
// a timer, cancellation) decides the outcome and schedules the resumption;
// later fires are no-ops. Sources hold it by shared pointer, so a late fire
// never touches freed memory, and the slot keeps its task alive.
struct WaitSlot {
    std::atomic<bool> fired{false};
    Wake reason = Wake::None;  // written by the winner before the resumption is scheduled
    uint64_t n = 0;            // what the waiter asked for (permits, ...)
    std::shared_ptr<TaskCore> core;
    Branch* branch = nullptr;
    std::coroutine_handle<> handle;

    bool fire(Wake why);
    bool is_fired() const noexcept { return fired.load(std::memory_order_acquire); }
    // Takes the slot without scheduling anything: for a waiter that found
    // its source ready after begin_wait and will not suspend. False when a
    // cancellation fired it first; the waiter must then suspend, and its
    // scheduled resumption reports the cancellation.
    bool claim() noexcept {
        bool expected = false;
        return fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
};

// Starts a wait of the running branch for coroutine `h`. Null when the branch
// is cancelled already: the caller must then not suspend, and its
// await_resume throws TaskCancelled (see throw_if_cancelled). A caller that
// then finds its source ready and does not suspend must `claim()` the slot.
SlotRef begin_wait(std::coroutine_handle<> h);
// Throws TaskCancelled when `slot` is null (cancelled before suspending) or
// was woken by cancellation.
void throw_if_cancelled(const SlotRef& slot);
// Whether the calling code runs inside a task, and that task.
TaskCore* current_core() noexcept;
Branch* current_branch() noexcept;
// The runtime of the running task (panics outside one).
Runtime& current_runtime();

class JoinStateBase {
public:
    virtual ~JoinStateBase() = default;

    bool is_finished() const;
    // Cancels the task (or a blocking job that has not started yet).
    void abort();
    // Registers a waiter; false (and nothing registered) when finished already.
    bool add_waiter(const SlotRef& slot);
    void remove_waiter(const SlotRef& slot);
    // Runs `f` once the task has finished (at once, here, when it has).
    void on_complete(std::function<void()> f);
    // Blocks the calling thread until finished (for synchronous callers).
    void wait_blocking();

    // Producer side.
    void set_error(JoinError e) { error_ = std::move(e); }
    void set_error_from_current_exception();
    void complete();
    bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
    void attach(std::weak_ptr<TaskCore> core);
    std::shared_ptr<TaskCore> core() const;

    const std::optional<JoinError>& error() const noexcept { return error_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<SlotRef> waiters_;
    std::vector<std::function<void()>> callbacks_;
    std::weak_ptr<TaskCore> core_;
    std::atomic<bool> abort_requested_{false};
    std::optional<JoinError> error_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class JoinState final : public JoinStateBase {
public:
    std::optional<Stored<T>> value;
};

// The coroutine that runs a task's body as the root of a TaskCore: it turns
// every way out of the body into the join state's value or error.
struct RootCoro {
    struct promise_type {
        RootCoro get_return_object() { return RootCoro{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    TaskCore(Runtime& rt, task_local::Value ctx, std::shared_ptr<JoinStateBase> join);
    ~TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    static void launch(Runtime& rt, task_local::Value ctx, std::shared_ptr<JoinStateBase> join, RootCoro root);

    Runtime& runtime() const noexcept { return *rt_; }
    // Queues `h` to be resumed in branch `b`. From inside another task's
    // run, the task continues on the same worker when that run ends.
    void schedule(std::coroutine_handle<> h, Branch* b);
    void cancel() { cancel_branch(&root_); }
    void cancel_branch(Branch* b);
    // Links a new branch under `parent` (inherits its context and cancellation).
    void add_branch(Branch* parent, Branch* child);
    void remove_branch(Branch* child);
    bool is_cancelled(Branch* b);
    // Deadline support: fire `slot` with Elapsed at once when the task is idle
    // or has been running since before `deadline` with nothing new queued;
    // otherwise when its current run of work ends, so that work finishing at
    // the deadline instant wins.
    void watch_deadlines();
    // Records `slot` as the branch's current wait; false when the branch is
    // cancelled (the caller must not suspend).
    bool register_wait(Branch* branch, const SlotRef& slot);
    void deadline_reached(const SlotRef& slot, Clock::time_point deadline);

private:
    struct Item {
        std::coroutine_handle<> h;
        Branch* branch;
    };
    static void drain_entry(void* self);
    static void drop_entry(void* self);
    // Ends a task whose queued run the runtime dropped: its frames are
    // destroyed and it reports "cancelled".
    void abandon();
    void drain();
    void post_locked(bool continuation);
    bool finish_if_done();

    Runtime* rt_;
    std::mutex mu_;
    Branch root_;
    // A FIFO that is nearly always empty or holds one item: a vector and a
    // read position cost far less per task than a deque.
    struct ReadyQueue {
        std::vector<Item> items;
        size_t head = 0;
        bool empty() const noexcept { return head == items.size(); }
        void push_back(Item it) { items.push_back(it); }
        Item pop_front() {
            Item it = items[head++];
            if (head == items.size()) items.clear(), head = 0;
            return it;
        }
    };
    ReadyQueue ready_;
    bool posted_ = false;
    bool running_ = false;
    bool started_ = false;
    bool watched_ = false;
    Clock::time_point run_started_{};
    std::coroutine_handle<RootCoro::promise_type> root_frame_;
    std::shared_ptr<JoinStateBase> join_;
    std::vector<std::function<void()>> idle_hooks_;
};

template <class T>
struct TaskPromise;

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::atomic<bool> handoff{false};  // see Task::Awaiter

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& p = h.promise();
            // The awaiting coroutine either still sits in its await_suspend
            // (we finished synchronously: it carries on by itself) or has
            // suspended (we resume it).
            if (p.handoff.exchange(true, std::memory_order_acq_rel)) return p.continuation;
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail
}  // namespace runtime

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = runtime::detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(h_); }

    // Starting the child by a plain resume (not symmetric transfer) keeps the
    // stack flat when many children finish without suspending, also in builds
    // where the compiler does not turn the transfer into a tail call.
    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return !h || h.done(); }
        bool await_suspend(std::coroutine_handle<> cont) {
            h.promise().continuation = cont;
            h.resume();
            // True: the child is still running and will resume us at its end.
            return !h.promise().handoff.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume() {
            auto& p = h.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

    Handle release() noexcept { return std::exchange(h_, {}); }

private:
    void reset() noexcept {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_{};
};

namespace runtime::detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

template <class T>
RootCoro run_root(Task<T> body, std::shared_ptr<JoinState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->value.emplace();
        } else {
            state->value.emplace(co_await std::move(body));
        }
    } catch (...) {
        state->set_error_from_current_exception();
    }
}
}  // namespace runtime::detail

}  // namespace varn_base
