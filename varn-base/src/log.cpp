#include "varn_base/log.hpp"

#include <mutex>
#include <shared_mutex>

namespace varn_base::log {
namespace {

struct Hook {
    std::shared_mutex mu;
    Callback callback = nullptr;
    uint32_t level = 0;
};

Hook& hook() {
    static Hook* h = new Hook();  // never destroyed: loggers may run during exit
    return *h;
}

}  // namespace

uint32_t max_level() noexcept {
    auto& h = hook();
    std::shared_lock lk(h.mu);
    return h.level;
}

void emit(uint32_t level, std::string_view target, std::string_view message) {
    auto& h = hook();
    Callback cb;
    {
        std::shared_lock lk(h.mu);
        cb = h.callback;
    }
    if (cb != nullptr) cb(level, target.data(), target.size(), message.data(), message.size());
}

void install(Callback callback, uint32_t level) noexcept {
    auto& h = hook();
    std::unique_lock lk(h.mu);
    h.callback = callback;
    h.level = level;
}

}  // namespace varn_base::log
