#pragma once
// The per-call scope of an engine operation: the call's options, its event
// sink and a failure flag shared by the call's tasks. It sits in the
// task-local slot VARN_CONTEXT while the operation runs, so code deep inside
// the engine reaches it without having it passed down.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varn/event.hpp"
#include "varn/values.hpp"
#include "varn_base/sync.hpp"

namespace varn {

// Where a call's events go: the caller's callback, or, for a sink with no
// callback attached, a buffer the owner can drain. Copies share one state.
class EventSink {
public:
    using Callback = std::function<void(const VarnEvent&)>;

    EventSink();
    explicit EventSink(Callback callback);

    void send(const VarnEvent& event) const;
    // The events sent while no callback was attached.
    std::vector<VarnEvent> take_buffered() const;
    bool has_callback() const;

private:
    struct State {
        mutable std::mutex mu;
        Callback callback;
        std::vector<VarnEvent> buffer;
    };
    std::shared_ptr<State> state_;
};

class ExecutionContext {
public:
    // The context of work the engine starts on its own, outside any call.
    static std::shared_ptr<ExecutionContext> make_default();
    // The context of one engine call, built the one way every call's context
    // is: the TLS provider installed once per process, the options' storage
    // limits applied (see set_call_limits_applier), an empty correlation id
    // replaced by a random version 4 UUID from the OS random source, its UTF-8
    // form kept for events, and `operation` as the context's text.
    static std::shared_ptr<ExecutionContext> new_with(VarnGlobals globals, EventSink sink, std::string operation,
                                                      uint8_t flags);
    // new_with, marked as a call (mode 2).
    static std::shared_ptr<ExecutionContext> make(EventSink sink, const VarnGlobals& globals, std::string operation,
                                                  uint8_t flags);

    EventSink events;
    VarnGlobals globals;
    varn_base::sync::Mutex<int> lock{0};  // one permit
    std::string operation;                 // the call's text; empty by default
    std::string event_correlation_id;      // the correlation id as UTF-8 (invalid sequences replaced)
    uint64_t extra = 0;
    uint32_t mode = 5;                     // 5 by default, 2 for a call
    uint8_t flags = 0;
    // Set by the first failing step of a clone or realization; from then on
    // the call writes no more error events.
    std::atomic<bool> failed{false};

    ExecutionContext() = default;
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;
};

// The process's TLS provider is installed once, when the first context is
// built. The transport layer registers what installing means; until then it
// is a no-op.
void set_crypto_provider_installer(void (*installer)());
// How many times the installer ran (0 or 1).
int crypto_provider_installations() noexcept;

// A random version-4 UUID in its 36-character text form (varn_base::random_uuid_v4).
std::string random_uuid_v4();

// Fills an empty correlation id with a random UUID and returns the id's UTF-8
// form for events: the one rule every call's options go through.
std::string fill_correlation_id(VarnGlobals& globals);

// How a call's file count and compression task limits reach the process-wide
// permit pools. The storage layer, which owns the pools, registers it; the
// values take effect where a pool is not made yet.
using CallLimitsApplier = void (*)(uint64_t file_count_limit, uint64_t compress_task_limit);
// Returns the applier it replaces.
CallLimitsApplier set_call_limits_applier(CallLimitsApplier applier);

}  // namespace varn
