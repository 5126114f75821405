#pragma once
// One HTTP/2 channel per remote endpoint, shared by every gRPC client of that
// endpoint. Remote URLs of any scheme normalise to "http://host:port/" or
// "https://host/" (port rule: a scheme ending in "s" is https on 443, any
// other http on 41337; `VARN_GRPC_PORT` wins over both). A process-wide
// registry keyed by the normalised URL hands a live channel out again; a
// channel whose reconnection gave up (generation 0) is never handed out.
//
// Channels connect eagerly (5-second deadline on the runtime's clock), send
// keep-alive pings only while calls are open, compress nothing and accept
// messages up to 32 MiB; each client checks its own smaller limit.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "varn_base/dirs.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/auth/exchange.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/channel.hpp"
#include "varn_transport/root_certs.hpp"

namespace varn_transport::grpc {

inline constexpr std::string_view kChannelTarget = "varn_transport::grpc";
inline constexpr size_t kChannelMaxMessage = 32u * 1024 * 1024;
inline constexpr uint64_t kDefaultKeepAliveInterval = 30;
inline constexpr uint64_t kDefaultKeepAliveTimeout = 20;

// What a channel needs of the connection that opened it: the flag the
// connection cache reads to drop a connection whose channel gave up. The
// connection layer owns one per connection.
struct ConnectionLink {
    std::atomic<bool> failed{false};
};

// Authorizes an identity under an auth endpoint for a repository (all zero:
// none). Never fails: empty texts when nothing could be authorized.
using Authorize = std::function<varn_base::Task<auth::IdentityAuthorization>(
    auth::RepositoryId repository, std::string auth_url, std::string host, std::string identity)>;

struct ChannelSettings {
    varn_base::EnvLookup env;  // the process environment when empty
    std::filesystem::path system_bundle = tls::kSystemBundle;
    Authorize authorize;  // none: token holders stay empty
};

// The tokens calls of one (auth endpoint, identity, repository) send. The
// refresh task replaces a token only with a non-empty one.
class TokenHolder {
public:
    TokenHolder(std::string host, auth::IdentityAuthorization tokens)
        : host_(std::move(host)), tokens_(std::move(tokens)) {}
    // Stops the refresh task: it would only find the holder gone at its
    // next cycle.
    ~TokenHolder();
    TokenHolder(const TokenHolder&) = delete;
    TokenHolder& operator=(const TokenHolder&) = delete;

    void set_refresh_task(varn_base::runtime::JoinHandle<void> task);

    const std::string& host() const noexcept { return host_; }
    std::string user_token() const;
    std::string repository_token() const;
    std::string identity() const;
    auth::IdentityAuthorization snapshot() const;
    // Non-empty values replace the stored ones; empty ones are dropped.
    void update(const auth::IdentityAuthorization& fresh);

private:
    const std::string host_;
    mutable std::shared_mutex mu_;
    auth::IdentityAuthorization tokens_;
    varn_base::runtime::JoinHandle<void> refresh_task_;
};

class SharedChannel {
public:
    SharedChannel(std::string url, std::string host, std::weak_ptr<ConnectionLink> connection, Channel channel,
                  ChannelSettings settings);

    // The normalised URL text ("http://example.com:41337/").
    const std::string& url() const noexcept { return url_; }
    const std::string& host() const noexcept { return host_; }
    const ChannelSettings& settings() const noexcept { return settings_; }
    // A handle on the current channel.
    Channel channel() const;
    uint32_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    bool dead() const noexcept { return generation() == 0; }
    // Whether bearer tokens may be sent: TLS, or a plaintext loopback host.
    bool may_send_credentials() const noexcept { return credentials_ok_; }
    // Warns once per channel that credentials were withheld.
    void warn_credentials_withheld();

private:
    friend varn_base::Task<std::expected<Channel, TransportError>> reconnect(std::shared_ptr<SharedChannel>, uint32_t);
    friend varn_base::Task<std::shared_ptr<TokenHolder>> authorized_call(std::shared_ptr<SharedChannel>,
                                                                         auth::RepositoryId, std::string,
                                                                         std::string);

    const std::string url_;
    const std::string host_;
    const std::weak_ptr<ConnectionLink> connection_;
    const ChannelSettings settings_;
    const bool credentials_ok_;
    std::atomic<bool> warned_{false};

    mutable std::shared_mutex channel_mu_;
    Channel channel_;
    varn_base::sync::Mutex<int> reconnect_lock_{0};
    std::atomic<uint32_t> generation_{1};

    using HolderKey = std::tuple<std::string, std::string, std::string>;
    std::mutex holders_mu_;
    std::map<HolderKey, std::weak_ptr<TokenHolder>> holders_;
};

// The normalised URL of a remote; `Internal` "remote {} is invalid".
std::expected<std::string, TransportError> normalise_remote(std::string_view remote, const varn_base::EnvLookup& env);

// A shared channel for `remote`. With `share`, a live channel of the same
// endpoint is reused and a new one is published; without, a new channel is
// always opened and nothing is published.
varn_base::Task<std::expected<std::shared_ptr<SharedChannel>, TransportError>> connect_channel(
    std::string remote, std::weak_ptr<ConnectionLink> connection, bool share, ChannelSettings settings = {});

// Opens and connects a channel for a normalised URL.
varn_base::Task<std::expected<Channel, TransportError>> open_channel(std::string url, const ChannelSettings& settings);

// A fresh channel after a call on generation `seen` failed as disconnected:
// at most one reconnection runs per channel; a caller that saw an older
// generation gets the current channel. Ten attempts (1 s doubling to 30 s),
// then the channel is dead and its connection marked failed.
varn_base::Task<std::expected<Channel, TransportError>> reconnect(std::shared_ptr<SharedChannel> shared,
                                                                  uint32_t seen);

// Forgets every registry entry (sign-out). Channels handed out stay usable.
varn_base::Task<void> clear_channel_registry();

// The process-wide user agent: the first `set_user_agent` text, else
// `VARN_USER_AGENT`, else "varn-transport/{version}", fixed at first use.
std::string user_agent(const varn_base::EnvLookup& env = {});
bool set_user_agent(std::string agent);

// Keep-alive seconds from an environment value: one optional "+" then digits
// that fit 64 bits, else none.
std::optional<uint64_t> parse_keep_alive(std::optional<std::string> value);

// The holder for (auth endpoint, identity, repository) on the channel,
// authorizing on first demand and refreshing every 60 seconds while any
// client holds it. Never fails.
varn_base::Task<std::shared_ptr<TokenHolder>> authorized_call(std::shared_ptr<SharedChannel> shared,
                                                              auth::RepositoryId repository, std::string auth_url,
                                                              std::string identity);

}  // namespace varn_transport::grpc
