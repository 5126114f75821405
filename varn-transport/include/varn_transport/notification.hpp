#pragma once
// Repository notifications arrive through a notification client chosen by
// the scheme of the endpoint's URL. The process keeps one registry from
// scheme to client factory and one table of the active subscriptions, one
// per repository.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varn_transport::notification {

// A live notification connection; it ends when dropped.
class NotificationClient {
public:
    virtual ~NotificationClient() = default;
};

// Creates clients for endpoints of the schemes it is registered under.
class NotificationClientFactory {
public:
    virtual ~NotificationClientFactory() = default;
    virtual std::shared_ptr<NotificationClient> create(std::string_view endpoint) = 0;
};

// The schemes of the default registration, in order.
inline constexpr std::array<std::string_view, 7> kDefaultSchemes = {"https", "varn",  "varns", "wyv",
                                                                    "wyvs",  "grpc", "grpcs"};

// The scheme of an endpoint: the text before "://", "varns" when it has none.
std::string_view endpoint_scheme(std::string_view endpoint) noexcept;

class NotificationClientRegistry {
public:
    // The process's registry, made empty on first use.
    static NotificationClientRegistry& get();
    // Registers `factory` under `scheme`, replacing (and releasing) the one
    // registered there before.
    static void register_scheme(std::string_view scheme, std::shared_ptr<NotificationClientFactory> factory);
    std::shared_ptr<NotificationClientFactory> lookup(std::string_view scheme) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<NotificationClientFactory>, std::less<>> factories_;
};

// Registers the factory `make` gives under every default scheme, once per
// process; later calls do nothing.
void register_default_schemes(const std::function<std::shared_ptr<NotificationClientFactory>()>& make);

// The active subscription of each repository (by its 16-byte identity).
class NotificationSubscriptions {
public:
    using RepositoryId = std::array<uint8_t, 16>;
    static NotificationSubscriptions& get();
    bool contains(const RepositoryId& id) const;
    // Records the subscription unless the repository has one; false then.
    bool insert(const RepositoryId& id, std::shared_ptr<NotificationClient> client);
    // The removed subscription, if there was one.
    std::shared_ptr<NotificationClient> remove(const RepositoryId& id);

private:
    mutable std::mutex mu_;
    std::map<RepositoryId, std::shared_ptr<NotificationClient>> active_;
};

}  // namespace varn_transport::notification
