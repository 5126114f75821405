#include "varn_base/task.hpp"

#include <algorithm>

#include "varn_base/panic.hpp"
#include "varn_base/runtime.hpp"

namespace varn_base {
namespace task_local {
namespace {
thread_local Value* t_slot = nullptr;
}  // namespace

namespace detail {
Value* current_slot() noexcept { return t_slot; }
Value* exchange_slot(Value* slot) noexcept { return std::exchange(t_slot, slot); }

BranchScope::BranchScope(Value v) : branch_(runtime::detail::current_branch()) {
    if (branch_ == nullptr) panic("a task-local scope must run inside a task");
    saved_ = std::exchange(branch_->ctx, std::move(v));
}
BranchScope::~BranchScope() { branch_->ctx = std::move(saved_); }
}  // namespace detail

std::optional<Value> get() {
    Value* slot = t_slot;
    if (slot == nullptr || !*slot) return std::nullopt;
    return *slot;
}

Value get_required() {
    auto v = get();
    if (!v) panic("cannot access a task-local storage value without setting it first");
    return std::move(*v);
}
}  // namespace task_local

namespace runtime::detail {
namespace {
thread_local TaskCore* t_core = nullptr;
thread_local Branch* t_branch = nullptr;

constexpr int kRunBudget = 64;  // resumptions per run before yielding the worker

void collect_cancel(Branch* b, std::vector<SlotRef>& out) {
    b->cancelled = true;
    if (auto w = b->wait.lock()) out.push_back(std::move(w));
    for (Branch* c : b->children) collect_cancel(c, out);
}
}  // namespace

bool WaitSlot::fire(Wake why) {
    bool expected = false;
    if (!fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    reason = why;
    core->schedule(handle, branch);
    return true;
}

SlotRef begin_wait(std::coroutine_handle<> h) {
    TaskCore* core = t_core;
    if (core == nullptr) panic("a runtime wait was awaited outside a task");
    auto slot = std::make_shared<WaitSlot>();
    slot->core = core->shared_from_this();
    slot->branch = t_branch;
    slot->handle = h;
    if (!core->register_wait(t_branch, slot)) return nullptr;
    return slot;
}

void throw_if_cancelled(const SlotRef& slot) {
    if (!slot || slot->reason == Wake::Cancelled) throw TaskCancelled{};
}

TaskCore* current_core() noexcept { return t_core; }
Branch* current_branch() noexcept { return t_branch; }

Runtime& current_runtime() {
    if (t_core != nullptr) return t_core->runtime();
    if (Runtime* rt = runtime::current()) return *rt;
    panic("no runtime on this thread");
}

// ------------------------------------------------------------ JoinStateBase

bool JoinStateBase::is_finished() const {
    std::lock_guard lk(mu_);
    return done_;
}

void JoinStateBase::abort() {
    abort_requested_.store(true, std::memory_order_release);
    if (auto c = core()) c->cancel();
}

bool JoinStateBase::add_waiter(const SlotRef& slot) {
    std::lock_guard lk(mu_);
    if (done_) return false;
    waiters_.push_back(slot);
    return true;
}

void JoinStateBase::remove_waiter(const SlotRef& slot) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, slot);
}

void JoinStateBase::on_complete(std::function<void()> f) {
    {
        std::lock_guard lk(mu_);
        if (!done_) {
            callbacks_.push_back(std::move(f));
            return;
        }
    }
    f();
}

void JoinStateBase::wait_blocking() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
}

void JoinStateBase::set_error_from_current_exception() {
    try {
        throw;
    } catch (const TaskCancelled&) {
        error_ = JoinError::cancelled();
    } catch (const Panic& p) {
        error_ = JoinError::panicked(p.message());
    } catch (const std::exception& e) {
        error_ = JoinError::panicked(e.what());
    } catch (...) {
        error_ = JoinError::panicked("unknown exception");
    }
}

void JoinStateBase::complete() {
    std::vector<SlotRef> waiters;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lk(mu_);
        done_ = true;
        waiters.swap(waiters_);
        callbacks.swap(callbacks_);
        cv_.notify_all();
    }
    for (auto& w : waiters) w->fire(Wake::Ready);
    for (auto& f : callbacks) f();
}

void JoinStateBase::attach(std::weak_ptr<TaskCore> core) {
    std::lock_guard lk(mu_);
    core_ = std::move(core);
}

std::shared_ptr<TaskCore> JoinStateBase::core() const {
    std::lock_guard lk(mu_);
    return core_.lock();
}

// ------------------------------------------------------------ TaskCore

TaskCore::TaskCore(Runtime& rt, task_local::Value ctx, std::shared_ptr<JoinStateBase> join)
    : rt_(&rt), join_(std::move(join)) {
    root_.ctx = std::move(ctx);
}

TaskCore::~TaskCore() {
    // Nothing can wake the task any more (every waker holds a share of it):
    // drop its frames, which runs the destructors of its locals.
    if (root_frame_) {
        root_frame_.destroy();
        join_->set_error(JoinError::cancelled());
        join_->complete();
    }
}

void TaskCore::launch(Runtime& rt, task_local::Value ctx, std::shared_ptr<JoinStateBase> join, RootCoro root) {
    auto core = std::make_shared<TaskCore>(rt, std::move(ctx), join);
    join->attach(core);
    core->root_frame_ = root.handle;
    std::lock_guard lk(core->mu_);
    core->ready_.push_back(Item{root.handle, &core->root_});
    // Spawned from a running task: queued behind it on this worker, and
    // handed to the shared queue when its run ends, where idle workers are
    // woken one by one as they find more work. This spares a thread wake-up
    // per spawn; spawning from outside posts (and wakes) at once.
    core->post_locked(t_core != nullptr);
}

void TaskCore::post_locked(bool continuation) {
    posted_ = true;
    // The queued run holds the task. A task suspended in a wait holds itself
    // through its wait's slot, so a run the runtime drops at shutdown must
    // end the frames (drop_entry), or the task would never be freed.
    rt_->post_owned(shared_from_this(), &TaskCore::drain_entry, &TaskCore::drop_entry, this, continuation);
}

void TaskCore::schedule(std::coroutine_handle<> h, Branch* b) {
    std::lock_guard lk(mu_);
    ready_.push_back(Item{h, b});
    // Woken by another task's run: follow it on the same worker.
    if (!posted_ && !running_) post_locked(t_core != nullptr && t_core != this);
}

void TaskCore::cancel_branch(Branch* b) {
    std::vector<SlotRef> waits;
    {
        std::lock_guard lk(mu_);
        collect_cancel(b, waits);
    }
    for (auto& w : waits) w->fire(Wake::Cancelled);
}

void TaskCore::add_branch(Branch* parent, Branch* child) {
    std::lock_guard lk(mu_);
    child->parent = parent;
    child->cancelled = parent->cancelled;
    child->ctx = parent->ctx;
    parent->children.push_back(child);
}

void TaskCore::remove_branch(Branch* child) {
    std::lock_guard lk(mu_);
    if (child->parent != nullptr) std::erase(child->parent->children, child);
    child->parent = nullptr;
}

bool TaskCore::is_cancelled(Branch* b) {
    std::lock_guard lk(mu_);
    return b->cancelled;
}

void TaskCore::watch_deadlines() {
    std::lock_guard lk(mu_);
    watched_ = true;
}

void TaskCore::deadline_reached(const SlotRef& slot, Clock::time_point deadline) {
    {
        std::lock_guard lk(mu_);
        bool idle = !running_ && ready_.empty();
        // Running since before the deadline with nothing woken at this
        // instant: the task ignores cancellation; don't wait for it. (Work
        // queued meanwhile means it is about to finish a step of this instant.)
        bool stuck = running_ && run_started_ < deadline && ready_.empty();
        if (!idle && !stuck) {
            idle_hooks_.push_back([slot] { slot->fire(Wake::Elapsed); });
            return;
        }
    }
    slot->fire(Wake::Elapsed);
}

void TaskCore::drain_entry(void* self) { static_cast<TaskCore*>(self)->drain(); }

void TaskCore::drop_entry(void* self) { static_cast<TaskCore*>(self)->abandon(); }

void TaskCore::abandon() {
    std::coroutine_handle<RootCoro::promise_type> frame;
    {
        std::lock_guard lk(mu_);
        posted_ = false;
        ready_ = ReadyQueue{};
        frame = std::exchange(root_frame_, {});
    }
    if (!frame) return;
    // The locals' destructors run here, on the thread ending the runtime.
    frame.destroy();
    join_->set_error(JoinError::cancelled());
    join_->complete();
}

bool TaskCore::register_wait(Branch* branch, const SlotRef& slot) {
    std::lock_guard lk(mu_);
    if (branch->cancelled) return false;
    branch->wait = slot;
    return true;
}

void TaskCore::drain() {
    std::unique_lock lk(mu_);
    posted_ = false;
    running_ = true;
    if (watched_) run_started_ = rt_->clock().now();
    for (int budget = kRunBudget; budget > 0 && !ready_.empty(); --budget) {
        Item it = ready_.pop_front();
        if (!started_) {
            started_ = true;
            if (root_.cancelled) {  // aborted before it ever ran: its body never starts
                auto frame = std::exchange(root_frame_, {});
                running_ = false;
                lk.unlock();
                frame.destroy();
                join_->set_error(JoinError::cancelled());
                join_->complete();
                return;
            }
        }
        lk.unlock();
        t_core = this;
        t_branch = it.branch;
        auto* prev_slot = task_local::detail::exchange_slot(&it.branch->ctx);
        it.h.resume();
        task_local::detail::exchange_slot(prev_slot);
        t_core = nullptr;
        t_branch = nullptr;
        if (root_frame_ && root_frame_.done()) {
            auto frame = std::exchange(root_frame_, {});
            frame.destroy();  // locals go before anyone sees the result
            // Complete while still marked running, so that a deadline that
            // looks now cannot take the task for idle and beat its result.
            join_->complete();
            std::vector<std::function<void()>> hooks;
            {
                std::lock_guard g(mu_);
                running_ = false;
                hooks.swap(idle_hooks_);
            }
            return;
        }
        lk.lock();
    }
    running_ = false;
    if (!ready_.empty()) {
        post_locked(false);
        return;
    }
    if (idle_hooks_.empty()) return;
    auto hooks = std::move(idle_hooks_);
    idle_hooks_.clear();
    lk.unlock();
    for (auto& h : hooks) h();
}

}  // namespace runtime::detail
}  // namespace varn_base
