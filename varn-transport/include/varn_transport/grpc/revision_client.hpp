#pragma once
// The revision client: branches and revision lists of one repository over
// varn.revision.v1.RevisionService. Requests carry the repository token and
// the repository id; every call runs in the shared unary call frame.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/shared_channel.hpp"

namespace varn_transport::grpc {

class UnaryClient;

inline constexpr std::string_view kRevisionTarget = "varn_transport::grpc::revision_client";

using BranchId = std::array<uint8_t, 16>;

// A point of a branch's history.
struct BranchPoint {
    BranchId branch{};
    varn_base::Hash revision;
    friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};
// "BranchPoint { branch: <32 hex>, revision: <64 hex> }"
std::string debug_string(const BranchPoint& point);
// "[" entries joined by ", " "]"
std::string debug_string(const std::vector<BranchPoint>& stack);

struct RemoteBranch {
    BranchId id{};
    varn_base::Hash latest;
    varn_base::Hash metadata;
    bool deleted = false;
    friend bool operator==(const RemoteBranch&, const RemoteBranch&) = default;
};

struct RemoteBranchEntry {
    BranchId id{};
    std::string name;
    std::string category;
    std::string creator;
    varn_base::Hash latest;
    std::vector<BranchPoint> stack;
    uint64_t created = 0;
    friend bool operator==(const RemoteBranchEntry&, const RemoteBranchEntry&) = default;
};

struct BranchPushResult {
    varn_base::Hash revision_signature;
    uint64_t revision_number = 0;
    bool fast_forward_merged = false;
    std::optional<std::string> message;
    friend bool operator==(const BranchPushResult&, const BranchPushResult&) = default;
};

struct RevisionListQuery {
    struct Branch {
        BranchId branch{};
        uint64_t number = 0;
    };
    std::variant<Branch, varn_base::Hash> query;
};

struct RevisionListItem {
    uint64_t number = 0;
    varn_base::Hash signature;
    varn_base::Hash metadata;
    varn_base::Bytes state;  // as received
};

// Items in the order the server sent them (callers scan; they do not
// bisect).
struct RevisionListResult {
    std::vector<RevisionListItem> items;
    varn_base::Hash signature_forward;
    varn_base::Hash signature_backward;
};

class RevisionClient {
public:
    static varn_base::Task<std::shared_ptr<RevisionClient>> create(std::shared_ptr<SharedChannel> shared,
                                                                   auth::RepositoryId repository,
                                                                   std::string auth_url, std::string identity);
    explicit RevisionClient(std::shared_ptr<UnaryClient> client);
    ~RevisionClient();

    // The new branch's latest revision as the server reports it.
    varn_base::Task<std::expected<varn_base::Hash, TransportError>> branch_create(BranchId id, std::string name,
                                                                                 std::string category,
                                                                                 std::string creator,
                                                                                 std::vector<BranchPoint> stack);
    varn_base::Task<std::expected<void, TransportError>> branch_delete(BranchId id);
    // By id when given (a name is then ignored), else by name (empty when
    // none).
    varn_base::Task<std::expected<RemoteBranch, TransportError>> branch_get(std::optional<BranchId> id,
                                                                           std::optional<std::string> name);
    varn_base::Task<std::expected<BranchPushResult, TransportError>> branch_push(BranchId branch,
                                                                                varn_base::Hash revision, bool force,
                                                                                bool fast_forward_merge);
    varn_base::Task<std::expected<std::vector<RemoteBranchEntry>, TransportError>> branch_list();
    varn_base::Task<std::expected<RevisionListResult, TransportError>> revision_list(RevisionListQuery query);
    varn_base::Task<std::expected<varn_base::Hash, TransportError>> branch_metadata_get(BranchId id);
    // (applied, the hash the server answered); applied when it is `metadata`.
    varn_base::Task<std::expected<std::pair<bool, varn_base::Hash>, TransportError>> branch_metadata_set(
        BranchId id, varn_base::Hash expected, varn_base::Hash metadata);

private:
    std::shared_ptr<UnaryClient> client_;
};

}  // namespace varn_transport::grpc
