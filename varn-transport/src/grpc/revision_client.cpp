#include "varn_transport/grpc/revision_client.hpp"

#include <fmt/format.h>

#include "grpc/messages.hpp"
#include "varn_base/debug_fmt.hpp"
#include "varn_base/log.hpp"
#include "varn_proto/grpc/revision.hpp"
#include "varn_transport/grpc/client.hpp"

namespace varn_transport::grpc {
namespace {

namespace pb = varn_proto::revision;
namespace log = varn_base::log;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
using detail::ask;
using detail::decode_answer;
using detail::encode_message;
using detail::from_hash;
using detail::from_id;
using detail::id_hex;
using detail::into_hash;
using detail::into_id;

constexpr std::string_view kPrefix = "/varn.revision.v1.RevisionService/";

std::string method(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

std::vector<BranchPoint> stack_of(const std::vector<pb::BranchPoint>& points) {
    std::vector<BranchPoint> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(BranchPoint{into_id(p.branch_id), into_hash(p.revision_signature)});
    return out;
}

std::string optional_debug(const std::optional<BranchId>& id) {
    return id ? fmt::format("Some({})", id_hex(*id)) : std::string("None");
}
std::string optional_debug(const std::optional<std::string>& name) {
    return name ? fmt::format("Some({})", varn_base::debug_str(*name)) : std::string("None");
}

bool debug_wanted() {
    uint32_t level = log::max_level();
    return level != 0 && level <= log::kDebug;
}

}  // namespace

std::string debug_string(const BranchPoint& point) {
    return fmt::format("BranchPoint {{ branch: {}, revision: {} }}", id_hex(point.branch), point.revision.fmt_hex());
}

std::string debug_string(const std::vector<BranchPoint>& stack) {
    std::string out = "[";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) out.append(", ");
        out.append(debug_string(stack[i]));
    }
    out.push_back(']');
    return out;
}

Task<std::shared_ptr<RevisionClient>> RevisionClient::create(std::shared_ptr<SharedChannel> shared,
                                                             auth::RepositoryId repository, std::string auth_url,
                                                             std::string identity) {
    auto making = UnaryClient::create(std::move(shared),
                                      ClientConfig{kRevisionTarget, kDefaultMaxResponse, TokenKind::Repository, true},
                                      repository, std::move(auth_url), std::move(identity));
    auto client = co_await std::move(making);
    co_return std::make_shared<RevisionClient>(std::move(client));
}

RevisionClient::RevisionClient(std::shared_ptr<UnaryClient> client) : client_(std::move(client)) {}
RevisionClient::~RevisionClient() = default;

Task<std::expected<Hash, TransportError>> RevisionClient::branch_create(BranchId id, std::string name,
                                                                        std::string category, std::string creator,
                                                                        std::vector<BranchPoint> stack) {
    auto build = [&] {
        pb::BranchCreateRequest r;
        r.id = from_id(id);
        r.name = name;
        r.creator = creator;
        r.category = category;
        for (const auto& p : stack) r.stack.push_back(pb::BranchPoint{from_id(p.branch), from_hash(p.revision)});
        return encode_message(r);
    };
    auto line = [&] { return fmt::format("Creating remote branch {} ({}) with stack {}", name, id_hex(id), debug_string(stack)); };
    auto asking = ask<pb::BranchCreateResponse>(*client_, method("BranchCreate"), build, line);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->branch) co_return std::unexpected(TransportError::internal("BranchCreate response missing branch"));
    co_return into_hash(answer->branch->latest);
}

Task<std::expected<void, TransportError>> RevisionClient::branch_delete(BranchId id) {
    auto build = [&] { return encode_message(pb::BranchDeleteRequest{from_id(id)}); };
    auto line = [&] { return fmt::format("Deleting remote branch {}", id_hex(id)); };
    auto calling = client_->call(method("BranchDelete"), build, line);
    auto body = co_await std::move(calling);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, TransportError>();
}

Task<std::expected<RemoteBranch, TransportError>> RevisionClient::branch_get(std::optional<BranchId> id,
                                                                             std::optional<std::string> name) {
    const std::string repo = id_hex(client_->repository());
    auto build = [&] {
        pb::BranchGetRequest r;
        if (id)
            r.query = from_id(*id);
        else
            r.query = name.value_or(std::string());
        return encode_message(r);
    };
    auto line = [&] {
        return fmt::format("Query branch: id[{}] / name[{}] in repository {}", optional_debug(id), optional_debug(name), repo);
    };
    auto asking = ask<pb::BranchGetResponse>(*client_, method("BranchGet"), build, line);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->branch) co_return std::unexpected(TransportError::internal("BranchGet response missing branch"));
    RemoteBranch out{into_id(answer->branch->id), into_hash(answer->branch->latest), into_hash(answer->branch->metadata),
                     answer->branch->deleted};
    if (id && out.id == BranchId{}) out.id = *id;
    if (debug_wanted())
        log::emit(log::kDebug, kRevisionTarget,
                  fmt::format("Query branch: id[{}] / name[{}] in repository {} complete: ID {} latest {} metadata {}",
                              optional_debug(id), optional_debug(name), repo, id_hex(out.id), out.latest.fmt_hex(),
                              out.metadata.fmt_hex()));
    co_return out;
}

Task<std::expected<BranchPushResult, TransportError>> RevisionClient::branch_push(BranchId branch, Hash revision,
                                                                                  bool force, bool fast_forward_merge) {
    auto build = [&] {
        return encode_message(pb::BranchPushRequest{from_id(branch), from_hash(revision), force, fast_forward_merge});
    };
    auto line = [&] { return fmt::format("Pushing branch: {} at {}", id_hex(branch), revision.fmt_hex()); };
    auto asking = ask<pb::BranchPushResponse>(*client_, method("BranchPush"), build, line);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return BranchPushResult{into_hash(answer->revision_signature), answer->revision_number,
                               answer->fast_forward_merged, answer->message};
}

Task<std::expected<std::vector<RemoteBranchEntry>, TransportError>> RevisionClient::branch_list() {
    auto build = [] { return encode_message(pb::BranchListRequest{}); };
    auto line = [] { return std::string("List branches"); };
    auto calling = client_->call_stream(method("BranchList"), build, line);
    auto bodies = co_await std::move(calling);
    if (!bodies) co_return std::unexpected(std::move(bodies.error()));
    std::vector<RemoteBranchEntry> out;
    for (const auto& body : *bodies) {
        auto answer = decode_answer<pb::BranchListResponse>(body);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (!answer->branch) continue;
        const auto& b = *answer->branch;
        out.push_back(RemoteBranchEntry{into_id(b.id), b.name, b.category, b.creator, into_hash(b.latest),
                                        stack_of(b.stack), b.created});
    }
    co_return out;
}

Task<std::expected<RevisionListResult, TransportError>> RevisionClient::revision_list(RevisionListQuery query) {
    auto build = [&] {
        pb::RevisionListRequest r;
        if (const auto* at = std::get_if<RevisionListQuery::Branch>(&query.query))
            r.start = pb::BranchRevisionNumber{from_id(at->branch), at->number};
        else
            r.start = from_hash(std::get<Hash>(query.query));
        return encode_message(r);
    };
    auto asking = ask<pb::RevisionListResponse>(*client_, method("RevisionList"), build);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    RevisionListResult out;
    out.items.reserve(answer->items.size());
    for (auto& item : answer->items)
        out.items.push_back(
            RevisionListItem{item.number, into_hash(item.signature), into_hash(item.metadata), std::move(item.state)});
    if (answer->signature_forward) out.signature_forward = into_hash(*answer->signature_forward);
    if (answer->signature_backward) out.signature_backward = into_hash(*answer->signature_backward);
    co_return out;
}

Task<std::expected<Hash, TransportError>> RevisionClient::branch_metadata_get(BranchId id) {
    auto build = [&] { return encode_message(pb::BranchMetadataGetRequest{from_id(id)}); };
    auto line = [&] { return fmt::format("Getting branch metadata for {}", id_hex(id)); };
    auto asking = ask<pb::BranchMetadataGetResponse>(*client_, method("BranchMetadataGet"), build, line);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return into_hash(answer->metadata);
}

Task<std::expected<std::pair<bool, Hash>, TransportError>> RevisionClient::branch_metadata_set(BranchId id,
                                                                                              Hash expected,
                                                                                              Hash metadata) {
    auto build = [&] {
        return encode_message(pb::BranchMetadataSetRequest{from_id(id), from_hash(expected), from_hash(metadata)});
    };
    auto line = [&] { return fmt::format("Setting branch metadata for {}", id_hex(id)); };
    auto asking = ask<pb::BranchMetadataSetResponse>(*client_, method("BranchMetadataSet"), build, line);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    Hash got = into_hash(answer->metadata);
    co_return std::make_pair(got == metadata, got);
}

}  // namespace varn_transport::grpc
