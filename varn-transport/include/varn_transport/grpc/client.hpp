#pragma once
// The unary call frame every gRPC client of a remote shares: the client's
// channel slot under an async read-write lock, request metadata from the
// client's token holder, throttle retries (RESOURCE_EXHAUSTED) on the
// runtime's clock, and channel renewal after a disconnect.
//
// A call runs in passes. Each pass holds read access to the slot, writes the
// call's log line, and retries RESOURCE_EXHAUSTED with waits of 50 ms
// doubling to 10 s, 60 waits at most, then `SlowDown`. A pass that ends
// `Disconnected` renews the channel (`grpc::reconnect`, then a new slot) and
// the call starts again, at most three times.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/backoff.hpp"
#include "varn_base/bytes.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/call.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

namespace varn_transport::grpc {

inline constexpr size_t kDefaultMaxResponse = 4u * 1024 * 1024;
inline constexpr size_t kMaxRenewals = 3;

// Which token a client's requests carry.
enum class TokenKind : uint8_t { None, User, Repository };

struct ClientConfig {
    std::string_view log_target = kChannelTarget;
    size_t max_response = kDefaultMaxResponse;
    TokenKind token = TokenKind::Repository;
    // Send the repository id ("varn-partition-bin", "wyv-repository-id-bin")
    // when it is not all zero.
    bool send_repository_id = true;
};

// The metadata of one request: the bearer token when there is one and the
// channel may carry it, then the repository id. A token that cannot be a
// header value refuses the call (FAILED_PRECONDITION).
std::expected<Metadata, GrpcStatus> request_metadata(SharedChannel& shared, const TokenHolder* holder,
                                                     const ClientConfig& config, const auth::RepositoryId& repository);

// The retry decision for a failed attempt: nothing after a throttle wait (try
// again); otherwise the error the status stands for.
// A status UNAVAILABLE whose message mentions maintenance is `Maintenance`
// at once (warned under `log_target`), neither retried nor renewed.
varn_base::Task<std::optional<TransportError>> map_call_result(GrpcStatus status, varn_base::Backoff& budget,
                                                               std::string_view log_target = kChannelTarget);

// One unary gRPC client of a remote (revision, repository, lock, admin,
// environment).
class UnaryClient {
public:
    // Builds a client on `shared`; a client with a token kind gets the
    // channel's holder for (auth endpoint, identity, repository).
    static varn_base::Task<std::shared_ptr<UnaryClient>> create(std::shared_ptr<SharedChannel> shared,
                                                                ClientConfig config, auth::RepositoryId repository,
                                                                std::string auth_url, std::string identity);

    UnaryClient(std::shared_ptr<SharedChannel> shared, ClientConfig config, auth::RepositoryId repository,
                std::string auth_url, std::string identity, std::shared_ptr<TokenHolder> holder);

    using RequestBuilder = std::function<varn_base::Bytes()>;
    using LogLine = std::function<std::string()>;

    // One call: the response message's bytes or the call's error.
    varn_base::Task<std::expected<varn_base::Bytes, TransportError>> call(std::string path, RequestBuilder build,
                                                                          LogLine line = {});

    // A server-streaming call read to its end: every message, in order. A
    // failure part-way drops what was read; a retry reads the whole stream
    // again.
    varn_base::Task<std::expected<std::vector<varn_base::Bytes>, TransportError>> call_stream(std::string path,
                                                                                           RequestBuilder build,
                                                                                           LogLine line = {});

    const auth::RepositoryId& repository() const noexcept { return repository_; }
    const std::shared_ptr<SharedChannel>& shared() const noexcept { return shared_; }
    const ClientConfig& config() const noexcept { return config_; }

private:
    struct Slot {
        Channel channel;
        std::shared_ptr<TokenHolder> holder;
    };
    varn_base::Task<std::expected<std::vector<varn_base::Bytes>, TransportError>> pass(const std::string& path,
                                                                                    const RequestBuilder& build,
                                                                                    const LogLine& line,
                                                                                    bool streaming);
    varn_base::Task<std::expected<std::vector<varn_base::Bytes>, TransportError>> run(std::string path,
                                                                                   RequestBuilder build, LogLine line,
                                                                                   bool streaming);
    varn_base::Task<std::expected<void, TransportError>> renew(uint32_t seen);

    std::shared_ptr<SharedChannel> shared_;
    ClientConfig config_;
    auth::RepositoryId repository_;
    std::string auth_url_;
    std::string identity_;
    varn_base::sync::RwLock<Slot> slot_;
};

}  // namespace varn_transport::grpc
