#include "varn/execution_context.hpp"

#include <mutex>

#include "varn_base/random.hpp"
#include "varn_base/text.hpp"

namespace varn {
namespace {

std::atomic<void (*)()> g_installer{nullptr};
std::atomic<CallLimitsApplier> g_limits{nullptr};
std::atomic<int> g_installations{0};
std::once_flag g_install_once;

void install_provider_once() {
    std::call_once(g_install_once, [] {
        if (auto* f = g_installer.load()) f();
        g_installations.fetch_add(1);
    });
}

}  // namespace

EventSink::EventSink() : state_(std::make_shared<State>()) {}
EventSink::EventSink(Callback callback) : state_(std::make_shared<State>()) {
    state_->callback = std::move(callback);
}

void EventSink::send(const VarnEvent& event) const {
    Callback cb;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->callback) {
            state_->buffer.push_back(event);
            return;
        }
        cb = state_->callback;
    }
    cb(event);  // never under the lock: the callback may send again
}

std::vector<VarnEvent> EventSink::take_buffered() const {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->buffer, {});
}

bool EventSink::has_callback() const {
    std::lock_guard lock(state_->mu);
    return static_cast<bool>(state_->callback);
}

std::shared_ptr<ExecutionContext> ExecutionContext::make_default() {
    install_provider_once();
    return std::make_shared<ExecutionContext>();
}

std::shared_ptr<ExecutionContext> ExecutionContext::new_with(VarnGlobals globals, EventSink sink,
                                                             std::string operation, uint8_t flags) {
    auto ctx = make_default();
    if (auto* apply = g_limits.load()) apply(globals.file_count_limit, globals.compress_task_limit);
    ctx->event_correlation_id = fill_correlation_id(globals);
    ctx->events = std::move(sink);
    ctx->globals = std::move(globals);
    ctx->operation = std::move(operation);
    ctx->flags = flags;
    return ctx;
}

std::shared_ptr<ExecutionContext> ExecutionContext::make(EventSink sink, const VarnGlobals& globals,
                                                         std::string operation, uint8_t flags) {
    auto ctx = new_with(globals, std::move(sink), std::move(operation), flags);
    ctx->mode = 2;
    return ctx;
}

std::string fill_correlation_id(VarnGlobals& globals) {
    if (globals.correlation_id.empty()) globals.correlation_id = random_uuid_v4();
    return varn_base::lossy_utf8(globals.correlation_id);
}

CallLimitsApplier set_call_limits_applier(CallLimitsApplier applier) { return g_limits.exchange(applier); }

void set_crypto_provider_installer(void (*installer)()) { g_installer.store(installer); }
int crypto_provider_installations() noexcept { return g_installations.load(); }

std::string random_uuid_v4() { return varn_base::random_uuid_v4(); }

}  // namespace varn
