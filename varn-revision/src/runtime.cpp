#include "varn_revision/runtime.hpp"

#include "varn_base/panic.hpp"
#include "varn_base/task_local.hpp"

namespace varn_revision::runtime {

std::shared_ptr<varn::ExecutionContext> execution_context() {
    auto value = varn_base::task_local::get_required();
    auto ctx = value.get<varn::ExecutionContext>();
    if (!ctx) varn_base::panic("ExecutionContext not set on VARN_CONTEXT");
    return ctx;
}

std::shared_ptr<varn::ExecutionContext> try_execution_context() {
    auto value = varn_base::task_local::get();
    if (!value) return nullptr;
    return value->get<varn::ExecutionContext>();
}

void emit_event(const varn::VarnEvent& event) { execution_context()->events.send(event); }

}  // namespace varn_revision::runtime
