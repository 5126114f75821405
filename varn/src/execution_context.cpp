#include "varn/execution_context.hpp"

#include <fmt/core.h>

#include <mutex>
#include <random>

namespace varn {
namespace {

std::atomic<void (*)()> g_installer{nullptr};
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

std::shared_ptr<ExecutionContext> ExecutionContext::make(EventSink sink, const VarnGlobals& globals,
                                                         std::string operation, uint8_t flags) {
    auto ctx = make_default();
    ctx->events = std::move(sink);
    ctx->globals = globals;
    if (ctx->globals.correlation_id.empty()) ctx->globals.correlation_id = random_uuid_v4();
    ctx->operation = std::move(operation);
    ctx->mode = 2;
    ctx->flags = flags;
    return ctx;
}

void set_crypto_provider_installer(void (*installer)()) { g_installer.store(installer); }
int crypto_provider_installations() noexcept { return g_installations.load(); }

std::string random_uuid_v4() {
    thread_local std::mt19937_64 engine(std::random_device{}());
    uint64_t hi = engine(), lo = engine();
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                       lo & 0xffffffffffffULL);
}

}  // namespace varn
