#include "varn_transport/grpc/shared_channel.hpp"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "varn_base/backoff.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/time.hpp"
#include "varn_base/url.hpp"
#include "varn_transport/grpc/native.hpp"

namespace varn_transport::grpc {
namespace {

namespace kind = varn_error_set::kind;
namespace log = varn_base::log;
using varn_base::Task;
using Result = std::expected<Channel, TransportError>;

constexpr std::string_view kEngineVersion = "0.8.6-nightly+0";
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kRefreshPeriod = std::chrono::seconds(60);

std::optional<std::string> read_env(const varn_base::EnvLookup& env, const char* name) {
    if (env) return env(name);
    const char* v = std::getenv(name);  // NOLINT: read-only
    if (!v) return std::nullopt;
    return std::string(v);
}

// A value gRPC may send as a header: TAB, 0x20..0x7E, 0x80..0xFF.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    return true;
}

bool loopback_host(const varn_base::url::Url& u) {
    using varn_base::url::HostKind;
    if (u.host_kind == HostKind::Ipv4) return u.host.starts_with("127.");
    if (u.host_kind == HostKind::Ipv6) return u.host == "[::1]";
    return u.host == "localhost";
}

struct UserAgentCell {
    std::mutex mu;
    std::optional<std::string> value;
};
UserAgentCell& agent_cell() {
    static auto* cell = new UserAgentCell();  // lives until exit
    return *cell;
}

using Slot = varn_base::sync::Mutex<std::weak_ptr<SharedChannel>>;
struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
};
Registry& registry() {
    static auto* r = new Registry();  // lives until exit
    return *r;
}

std::string host_of(const std::string& url) {
    auto parsed = varn_base::url::parse(url);
    return parsed ? parsed->host : std::string();
}

// The "host:port" gRPC dials for a normalised URL.
std::optional<std::string> dial_target(const varn_base::url::Url& u) {
    auto port = u.port_or_known_default();
    if (!port || u.host.empty()) return std::nullopt;
    return fmt::format("{}:{}", u.host, *port);
}

enum class Connected { Ready, Failed, TimedOut };

// One blocking wait for a state change, bounded in real time so that the
// deadline (on the runtime's clock) is looked at again soon.
grpc_connectivity_state wait_change(std::shared_ptr<::grpc::Channel> ch, grpc_connectivity_state from) {
    ch->WaitForStateChange(from, std::chrono::system_clock::now() + std::chrono::milliseconds(20));
    return ch->GetState(false);
}

Task<Connected> wait_connected(std::shared_ptr<::grpc::Channel> ch) {
    auto deadline = varn_base::time::now() + kConnectTimeout;
    auto state = ch->GetState(true);
    bool left_idle = false;
    for (;;) {
        if (state == GRPC_CHANNEL_READY) co_return Connected::Ready;
        if (state != GRPC_CHANNEL_IDLE) left_idle = true;
        if (state == GRPC_CHANNEL_SHUTDOWN || (left_idle && state == GRPC_CHANNEL_TRANSIENT_FAILURE))
            co_return Connected::Failed;
        if (varn_base::time::now() >= deadline) co_return Connected::TimedOut;
        if (state == GRPC_CHANNEL_IDLE) ch->GetState(true);
        auto job = varn_base::runtime::spawn_blocking([ch, state] { return wait_change(ch, state); });
        auto next = co_await std::move(job);
        if (!next) co_return Connected::Failed;
        state = *next;
    }
}

std::string parse_failure(std::string_view remote) { return fmt::format("remote {} is invalid", remote); }

struct UrlParseFailure {
    std::string what;
    std::string to_string() const { return what; }
};

}  // namespace

// ------------------------------------------------------------ token holder

std::string TokenHolder::user_token() const {
    std::shared_lock lk(mu_);
    return tokens_.user_token;
}
std::string TokenHolder::repository_token() const {
    std::shared_lock lk(mu_);
    return tokens_.repository_token;
}
std::string TokenHolder::identity() const {
    std::shared_lock lk(mu_);
    return tokens_.identity;
}
auth::IdentityAuthorization TokenHolder::snapshot() const {
    std::shared_lock lk(mu_);
    return tokens_;
}
TokenHolder::~TokenHolder() {
    if (refresh_task_.valid()) refresh_task_.abort();
}

void TokenHolder::set_refresh_task(varn_base::runtime::JoinHandle<void> task) {
    std::unique_lock lk(mu_);
    refresh_task_ = std::move(task);
}

void TokenHolder::update(const auth::IdentityAuthorization& fresh) {
    std::unique_lock lk(mu_);
    if (!fresh.user_token.empty()) tokens_.user_token = fresh.user_token;
    if (!fresh.repository_token.empty()) tokens_.repository_token = fresh.repository_token;
    if (!fresh.identity.empty()) tokens_.identity = fresh.identity;
}

// ------------------------------------------------------------ shared channel

SharedChannel::SharedChannel(std::string url, std::string host, std::weak_ptr<ConnectionLink> connection,
                             Channel channel, ChannelSettings settings)
    : url_(std::move(url)),
      host_(std::move(host)),
      connection_(std::move(connection)),
      settings_(std::move(settings)),
      credentials_ok_([&] {
          auto parsed = varn_base::url::parse(url_);
          return parsed && (parsed->scheme == "https" || loopback_host(*parsed));
      }()),
      channel_(std::move(channel)) {}

Channel SharedChannel::channel() const {
    std::shared_lock lk(channel_mu_);
    return channel_;
}

void SharedChannel::warn_credentials_withheld() {
    if (warned_.exchange(true)) return;
    log::write(log::kWarn, kChannelTarget, "Not sending credentials over unencrypted connection to {}", url_);
}

// ------------------------------------------------------------ settings

std::optional<uint64_t> parse_keep_alive(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (out > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

std::string user_agent(const varn_base::EnvLookup& env) {
    auto& cell = agent_cell();
    std::lock_guard lk(cell.mu);
    if (!cell.value) {
        auto from_env = read_env(env, "VARN_USER_AGENT");
        cell.value = from_env ? *from_env : fmt::format("varn-transport/{}", kEngineVersion);
    }
    return *cell.value;
}

bool set_user_agent(std::string agent) {
    auto& cell = agent_cell();
    std::lock_guard lk(cell.mu);
    if (cell.value) return false;
    cell.value = std::move(agent);
    return true;
}

std::expected<std::string, TransportError> normalise_remote(std::string_view remote, const varn_base::EnvLookup& env) {
    auto parsed = varn_base::url::parse(remote);
    if (!parsed) return std::unexpected(TransportError(varn_error_set::foreign_error(
        UrlParseFailure{parsed.error().to_string()}, parse_failure(remote))));
    if (parsed->host_kind == varn_base::url::HostKind::None || parsed->host_kind == varn_base::url::HostKind::Empty)
        return std::unexpected(TransportError::from_error(parse_failure(remote)));
    bool secure = parsed->scheme.ends_with('s');
    std::string port;
    if (auto forced = read_env(env, "VARN_GRPC_PORT"))
        port = *forced;
    else if (parsed->port)
        port = std::to_string(*parsed->port);
    else
        port = secure ? "443" : "41337";
    auto rebuilt = varn_base::url::parse(fmt::format("{}://{}:{}", secure ? "https" : "http", parsed->host, port));
    if (!rebuilt) return std::unexpected(TransportError(varn_error_set::foreign_error(
        UrlParseFailure{rebuilt.error().to_string()}, parse_failure(remote))));
    return rebuilt->serialize();
}

// ------------------------------------------------------------ opening

Task<Result> open_channel(std::string url, const ChannelSettings& settings) {
    auto parsed = varn_base::url::parse(url);
    std::optional<std::string> target;
    if (parsed) target = dial_target(*parsed);
    if (!target)
        co_return std::unexpected(TransportError(
            varn_error_set::foreign_error(UrlParseFailure{"invalid URI"}, fmt::format("connect: {}", url))));

    ::grpc::ChannelArguments args;
    auto interval = parse_keep_alive(read_env(settings.env, "VARN_HTTP2_KEEP_ALIVE_INTERVAL")).value_or(kDefaultKeepAliveInterval);
    auto timeout = parse_keep_alive(read_env(settings.env, "VARN_HTTP2_KEEP_ALIVE_TIMEOUT")).value_or(kDefaultKeepAliveTimeout);
    auto to_ms = [](uint64_t s) {
        constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int>::max()) / 1000;
        return static_cast<int>(std::min(s, cap) * 1000);
    };
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, to_ms(interval));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, to_ms(timeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetMaxReceiveMessageSize(static_cast<int>(kChannelMaxMessage));
    args.SetMaxSendMessageSize(-1);
    // Every channel (and every reconnection) gets a connection of its own
    // rather than one gRPC shares between channels with the same settings.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

    std::shared_ptr<::grpc::ChannelCredentials> creds;
    if (url.starts_with("https://")) {
        auto env = settings.env;
        auto bundle = settings.system_bundle;
        auto job = varn_base::runtime::spawn_blocking(
            [env, bundle] { return tls::load_native_certificates(env, bundle); });
        auto roots = co_await std::move(job);
        if (!roots || !*roots) {
            TransportError cause = roots ? std::move(roots->error()) : TransportError::internal("loading roots failed");
            co_return std::unexpected(TransportError(
                varn_error_set::foreign_error(std::move(cause), fmt::format("configuring TLS for {}", url))));
        }
        ::grpc::SslCredentialsOptions options;
        options.pem_root_certs = (*roots)->pem;
        creds = ::grpc::SslCredentials(options);
    } else {
        creds = ::grpc::InsecureChannelCredentials();
    }

    auto agent = user_agent(settings.env);
    if (!valid_header_value(agent))
        co_return std::unexpected(TransportError(varn_error_set::foreign_error(
            UrlParseFailure{"invalid header value"}, fmt::format("setting user agent for {}", url))));
    args.SetUserAgentPrefix(agent);

    log::write(log::kDebug, kChannelTarget, "gRPC connecting: {}", url);
    auto native = ::grpc::CreateCustomChannel(*target, creds, args);
    auto connecting = wait_connected(native);
    auto outcome = co_await std::move(connecting);
    if (outcome != Connected::Ready) {
        log::write(log::kDebug, kChannelTarget, "gRPC connection to {} failed: {}", url,
                   outcome == Connected::TimedOut ? "connect timed out after 5 s" : "transient failure");
        co_return std::unexpected(TransportError(varn_error_set::error(kind::Disconnected{})));
    }
    Channel out = from_native(*target, std::move(native));
    co_return out;
}

Task<std::expected<std::shared_ptr<SharedChannel>, TransportError>> connect_channel(
    std::string remote, std::weak_ptr<ConnectionLink> connection, bool share, ChannelSettings settings) {
    auto url = normalise_remote(remote, settings.env);
    if (!url) co_return std::unexpected(std::move(url.error()));

    std::shared_ptr<Slot> slot;
    {
        auto& reg = registry();
        std::lock_guard lk(reg.mu);
        auto& s = reg.slots[*url];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    std::optional<varn_base::sync::MutexGuard<std::weak_ptr<SharedChannel>>> held;
    if (share) {
        auto guard = co_await slot->lock();
        if (auto live = guard->lock(); live && !live->dead()) co_return live;
        held.emplace(std::move(guard));
    }
    auto start = varn_base::time::now();
    auto opening = open_channel(*url, settings);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(varn_base::time::now() - start).count();
    log::write(log::kDebug, kChannelTarget, "gRPC connected in {}ms: {}", ms, *url);
    auto shared = std::make_shared<SharedChannel>(*url, host_of(*url), std::move(connection), std::move(*opened),
                                                  std::move(settings));
    if (held) **held = shared;
    co_return shared;
}

Task<void> clear_channel_registry() {
    std::unordered_map<std::string, std::shared_ptr<Slot>> dropped;
    {
        auto& reg = registry();
        std::lock_guard lk(reg.mu);
        dropped.swap(reg.slots);
    }
    co_return;
}

// ------------------------------------------------------------ reconnection

Task<Result> reconnect(std::shared_ptr<SharedChannel> shared, uint32_t seen) {
    auto guard = co_await shared->reconnect_lock_.lock();
    uint32_t g = shared->generation();
    if (g == 0) co_return std::unexpected(TransportError(varn_error_set::error(kind::Disconnected{})));
    if (g > seen) co_return shared->channel();

    constexpr uint64_t kAttempts = 10;
    auto backoff = varn_base::Backoff::make(1000, 30000, kAttempts, 0.1f);
    std::optional<TransportError> last;
    for (uint64_t n = 1;; ++n) {
        log::write(log::kInfo, kChannelTarget, "Reconnecting to {} attempt {} / {}", shared->url(), n, kAttempts);
        auto start = varn_base::time::now();
        auto opening = open_channel(shared->url(), shared->settings());
        auto opened = co_await std::move(opening);
        if (opened) {
            uint32_t g2 = shared->generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(varn_base::time::now() - start).count();
            log::write(log::kDebug, kChannelTarget, "gRPC reconnection to {} complete in {}ms ({} -> {})",
                       shared->url(), ms, seen, g2);
            {
                std::unique_lock lk(shared->channel_mu_);
                shared->channel_ = *opened;
            }
            log::write(log::kInfo, kChannelTarget, "Reconnected to {}", shared->url());
            co_return std::move(*opened);
        }
        log::write(log::kDebug, kChannelTarget, "Reconnect attempt failed: {}", opened.error().to_string());
        last.emplace(std::move(opened.error()));
        if (n == kAttempts) break;
        bool waited = co_await backoff.wait();
        if (!waited) break;
    }
    log::write(log::kDebug, kChannelTarget, "Reconnect attempts exhausted, giving up");
    shared->generation_.store(0, std::memory_order_release);
    if (auto link = shared->connection_.lock()) link->failed.store(true, std::memory_order_release);
    co_return std::unexpected(std::move(*last));
}

// ------------------------------------------------------------ token holders

namespace {

Task<void> refresh_token_holder(std::weak_ptr<TokenHolder> weak, Authorize authorize, std::string auth_url,
                                std::string host, std::string identity, auth::RepositoryId repository) {
    for (;;) {
        auto tick = varn_base::time::sleep(kRefreshPeriod);
        co_await tick;
        if (weak.expired()) co_return;
        auto asking = authorize(repository, auth_url, host, identity);
        auto fresh = co_await std::move(asking);
        auto holder = weak.lock();
        if (!holder) co_return;
        holder->update(fresh);
    }
}

}  // namespace

Task<std::shared_ptr<TokenHolder>> authorized_call(std::shared_ptr<SharedChannel> shared,
                                                   auth::RepositoryId repository, std::string auth_url,
                                                   std::string identity) {
    SharedChannel::HolderKey key{auth_url, identity, auth::repository_hex(repository)};
    {
        std::lock_guard lk(shared->holders_mu_);
        if (auto it = shared->holders_.find(key); it != shared->holders_.end()) {
            if (auto live = it->second.lock()) co_return live;
        }
    }
    auth::IdentityAuthorization tokens;
    const Authorize& authorize = shared->settings().authorize;
    if (authorize) {
        auto asking = authorize(repository, auth_url, shared->host(), identity);
        tokens = co_await std::move(asking);
    }
    auto holder = std::make_shared<TokenHolder>(shared->host(), tokens);
    if (authorize) {
        // The holder keeps the identity it was asked for; an empty ask keeps
        // the one the search found.
        std::string refresh_identity = identity.empty() ? tokens.identity : identity;
        holder->set_refresh_task(varn_base::runtime::spawn(refresh_token_holder(
            holder, authorize, auth_url, shared->host(), std::move(refresh_identity), repository)));
    }
    {
        std::lock_guard lk(shared->holders_mu_);
        // Forget holders nobody holds any more while here.
        std::erase_if(shared->holders_, [](const auto& kv) { return kv.second.expired(); });
        shared->holders_[key] = holder;
    }
    co_return holder;
}

}  // namespace varn_transport::grpc
