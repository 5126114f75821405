#include "varn_transport/grpc/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "varn_base/log.hpp"

namespace varn_transport::grpc {
namespace {

namespace kind = varn_error_set::kind;
namespace log = varn_base::log;
using varn_base::Bytes;
using varn_base::Task;

bool all_zero(const auth::RepositoryId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

bool mentions_maintenance(std::string_view message) {
    constexpr std::string_view word = "maintenance";
    if (message.size() < word.size()) return false;
    for (size_t i = 0; i + word.size() <= message.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < word.size() && match; ++j) {
            char c = message[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == word[j];
        }
        if (match) return true;
    }
    return false;
}

}  // namespace

std::expected<Metadata, GrpcStatus> request_metadata(SharedChannel& shared, const TokenHolder* holder,
                                                     const ClientConfig& config, const auth::RepositoryId& repository) {
    Metadata md;
    if (holder && config.token != TokenKind::None) {
        std::string token = config.token == TokenKind::User ? holder->user_token() : holder->repository_token();
        if (!token.empty()) {
            std::string bearer = "Bearer " + token;
            if (!valid_text_metadata(bearer))
                return std::unexpected(GrpcStatus(StatusCode::FailedPrecondition, "failed to parse metadata value"));
            if (shared.may_send_credentials())
                md.emplace_back("authorization", std::move(bearer));
            else
                shared.warn_credentials_withheld();
        }
    }
    if (config.send_repository_id && !all_zero(repository)) {
        std::string id(reinterpret_cast<const char*>(repository.data()), repository.size());
        md.emplace_back("varn-partition-bin", id);
        md.emplace_back("wyv-repository-id-bin", std::move(id));
    }
    return md;
}

Task<std::optional<TransportError>> map_call_result(GrpcStatus status, varn_base::Backoff& budget,
                                                    std::string_view log_target) {
    if (status.code == StatusCode::Unavailable && !status.message.empty() && mentions_maintenance(status.message)) {
        log::write(log::kWarn, log_target, "Server in maintenance mode: {}", status.message);
        co_return TransportError(varn_error_set::error(kind::Maintenance{}));
    }
    if (status.code == StatusCode::ResourceExhausted) {
        bool waited = co_await budget.wait();
        if (waited) co_return std::nullopt;
    }
    co_return from_status(std::move(status));
}

UnaryClient::UnaryClient(std::shared_ptr<SharedChannel> shared, ClientConfig config, auth::RepositoryId repository,
                         std::string auth_url, std::string identity, std::shared_ptr<TokenHolder> holder)
    : shared_(std::move(shared)),
      config_(config),
      repository_(repository),
      auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      slot_(Slot{shared_->channel(), std::move(holder)}) {}

Task<std::shared_ptr<UnaryClient>> UnaryClient::create(std::shared_ptr<SharedChannel> shared, ClientConfig config,
                                                       auth::RepositoryId repository, std::string auth_url,
                                                       std::string identity) {
    std::shared_ptr<TokenHolder> holder;
    if (config.token != TokenKind::None) {
        auto asking = authorized_call(shared, repository, auth_url, identity);
        holder = co_await std::move(asking);
    }
    co_return std::make_shared<UnaryClient>(std::move(shared), config, repository, std::move(auth_url),
                                            std::move(identity), std::move(holder));
}

namespace {

GrpcStatus oversized(size_t got, size_t limit) {
    return GrpcStatus(StatusCode::OutOfRange, fmt::format("Received message larger than max ({} vs. {})", got, limit));
}

// One attempt: a unary answer, or a server stream read to its end; the
// failing status otherwise. Answers above `limit` fail as oversized.
Task<std::expected<std::vector<Bytes>, GrpcStatus>> attempt(Channel channel, std::string path, Metadata md,
                                                            Bytes request, size_t limit, bool streaming) {
    std::vector<Bytes> out;
    if (!streaming) {
        auto calling = unary(std::move(channel), std::move(path), std::move(md), std::move(request));
        auto answer = co_await std::move(calling);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (answer->size() > limit) co_return std::unexpected(oversized(answer->size(), limit));
        out.push_back(std::move(*answer));
        co_return out;
    }
    auto opening = server_streaming(std::move(channel), std::move(path), std::move(md), std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    for (;;) {
        auto reading = opened->read();
        auto next = co_await std::move(reading);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) co_return out;
        if ((*next)->size() > limit) co_return std::unexpected(oversized((*next)->size(), limit));
        out.push_back(std::move(**next));
    }
}

}  // namespace

Task<std::expected<std::vector<Bytes>, TransportError>> UnaryClient::pass(const std::string& path,
                                                                           const RequestBuilder& build,
                                                                           const LogLine& line, bool streaming) {
    auto guard = co_await slot_.read();
    if (line && log::max_level() != 0 && log::max_level() <= log::kDebug)
        log::emit(log::kDebug, config_.log_target, line());
    auto budget = varn_base::Backoff::make(50, 10000, 60, 0.1f);
    for (;;) {
        GrpcStatus failed;
        auto md = request_metadata(*shared_, guard->holder.get(), config_, repository_);
        if (!md) {
            failed = std::move(md.error());
        } else {
            auto trying = attempt(guard->channel, path, std::move(*md), build(), config_.max_response, streaming);
            auto answers = co_await std::move(trying);
            if (answers) co_return std::move(*answers);
            failed = std::move(answers.error());
        }
        auto deciding = map_call_result(std::move(failed), budget, config_.log_target);
        auto decided = co_await std::move(deciding);
        if (decided) co_return std::unexpected(std::move(*decided));
    }
}

Task<std::expected<std::vector<Bytes>, TransportError>> UnaryClient::run(std::string path, RequestBuilder build,
                                                                          LogLine line, bool streaming) {
    const uint32_t seen = shared_->generation();
    for (size_t renewals = 0;; ++renewals) {
        auto passing = pass(path, build, line, streaming);
        auto outcome = co_await std::move(passing);
        if (outcome || !outcome.error().is<kind::Disconnected>() || renewals == kMaxRenewals) co_return outcome;
        auto renewing = renew(seen);
        auto renewed = co_await std::move(renewing);
        if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    }
}

Task<std::expected<std::vector<Bytes>, TransportError>> UnaryClient::call_stream(std::string path,
                                                                                  RequestBuilder build, LogLine line) {
    auto running = run(std::move(path), std::move(build), std::move(line), true);
    co_return co_await std::move(running);
}

Task<std::expected<Bytes, TransportError>> UnaryClient::call(std::string path, RequestBuilder build, LogLine line) {
    auto running = run(std::move(path), std::move(build), std::move(line), false);
    auto answers = co_await std::move(running);
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    co_return std::move(answers->front());
}

Task<std::expected<void, TransportError>> UnaryClient::renew(uint32_t seen) {
    auto reconnecting = reconnect(shared_, seen);
    auto fresh = co_await std::move(reconnecting);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto guard = co_await slot_.write();
    // The holder stays: the client's own reference keeps it in the channel's
    // holder map, so looking it up again would give this very holder.
    guard->channel = std::move(*fresh);
    co_return std::expected<void, TransportError>();
}


}  // namespace varn_transport::grpc
