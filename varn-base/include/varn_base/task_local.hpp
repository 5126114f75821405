#pragma once
// The task-local slot VARN_CONTEXT: the per-call context of an engine
// operation, visible to all code that runs as part of that operation - its
// tasks, the tasks it spawns, and the blocking-pool and compute jobs it hands
// out. Outside any scope the slot is empty.
//
// The value is type-erased: a shared reference that carries its type's
// identity. Readers check the identity (`Value::get<T>`) before use.
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

namespace varn_base::task_local {

class Value {
public:
    Value() = default;

    template <class T>
    static Value of(std::shared_ptr<T> value) {
        Value v;
        v.type_ = &typeid(T);
        v.ptr_ = std::move(value);
        return v;
    }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // The identity of the stored type (typeid(void) when empty).
    const std::type_info& type() const noexcept { return ptr_ ? *type_ : typeid(void); }
    // A new share of the value when it holds exactly a T, else null.
    template <class T>
    std::shared_ptr<T> get() const noexcept {
        if (!ptr_ || *type_ != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(ptr_);
    }
    // Whether both refer to the same object.
    friend bool same_object(const Value& a, const Value& b) noexcept { return a.ptr_ == b.ptr_; }
    long use_count() const noexcept { return ptr_.use_count(); }

private:
    std::shared_ptr<void> ptr_;
    const std::type_info* type_ = nullptr;
};

// A new share of the value in VARN_CONTEXT, or none outside any scope.
std::optional<Value> get();

// As `get`, but panics with "cannot access a task-local storage value without
// setting it first" outside any scope.
Value get_required();

// Runs `f` synchronously with `value` in the slot, then restores what was
// there (for code on a blocking or compute thread).
template <class F>
decltype(auto) sync_scope(Value value, F&& f);

namespace detail {
// The slot the running code reads: a task branch's, a blocking or compute
// job's, or none. Set by the runtime around each piece of work it runs.
Value* current_slot() noexcept;
Value* exchange_slot(Value* slot) noexcept;

class SlotGuard {
public:
    explicit SlotGuard(Value* slot) noexcept : prev_(exchange_slot(slot)) {}
    ~SlotGuard() { exchange_slot(prev_); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    Value* prev_;
};
}  // namespace detail

template <class F>
decltype(auto) sync_scope(Value value, F&& f) {
    detail::SlotGuard guard(&value);
    return std::forward<F>(f)();
}

}  // namespace varn_base::task_local
