#pragma once
// Reaching the running engine call's context from anywhere in the engine.
#include <memory>

#include "varn/event.hpp"
#include "varn/execution_context.hpp"

namespace varn_revision::runtime {

// The running call's context. Only for code that runs inside an engine call:
// outside one the task is abandoned ("cannot access a task-local storage value
// without setting it first", or "ExecutionContext not set on VARN_CONTEXT"
// when the slot holds something else).
std::shared_ptr<varn::ExecutionContext> execution_context();

// The running call's context, or null outside any call.
std::shared_ptr<varn::ExecutionContext> try_execution_context();

// Sends an event to the running call's caller.
void emit_event(const varn::VarnEvent& event);

}  // namespace varn_revision::runtime
