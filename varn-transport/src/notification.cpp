#include "varn_transport/notification.hpp"

#include <utility>

namespace varn_transport::notification {

std::string_view endpoint_scheme(std::string_view endpoint) noexcept {
    const auto at = endpoint.find("://");
    if (at == std::string_view::npos) return "varns";
    return endpoint.substr(0, at);
}

NotificationClientRegistry& NotificationClientRegistry::get() {
    static NotificationClientRegistry registry;
    return registry;
}

void NotificationClientRegistry::register_scheme(std::string_view scheme,
                                                 std::shared_ptr<NotificationClientFactory> factory) {
    auto& r = get();
    std::shared_ptr<NotificationClientFactory> replaced;  // released outside the lock
    std::lock_guard lk(r.mu_);
    auto [it, inserted] = r.factories_.try_emplace(std::string(scheme), factory);
    if (!inserted) replaced = std::exchange(it->second, std::move(factory));
}

std::shared_ptr<NotificationClientFactory> NotificationClientRegistry::lookup(std::string_view scheme) const {
    std::lock_guard lk(mu_);
    auto it = factories_.find(scheme);
    return it == factories_.end() ? nullptr : it->second;
}

void register_default_schemes(const std::function<std::shared_ptr<NotificationClientFactory>()>& make) {
    static std::once_flag once;
    std::call_once(once, [&] {
        auto factory = make();
        for (auto scheme : kDefaultSchemes) NotificationClientRegistry::register_scheme(scheme, factory);
    });
}

NotificationSubscriptions& NotificationSubscriptions::get() {
    static NotificationSubscriptions table;
    return table;
}

bool NotificationSubscriptions::contains(const RepositoryId& id) const {
    std::lock_guard lk(mu_);
    return active_.contains(id);
}

bool NotificationSubscriptions::insert(const RepositoryId& id, std::shared_ptr<NotificationClient> client) {
    std::lock_guard lk(mu_);
    return active_.try_emplace(id, std::move(client)).second;
}

std::shared_ptr<NotificationClient> NotificationSubscriptions::remove(const RepositoryId& id) {
    std::lock_guard lk(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return nullptr;
    auto client = std::move(it->second);
    active_.erase(it);
    return client;
}

}  // namespace varn_transport::notification
