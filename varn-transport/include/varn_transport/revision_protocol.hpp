#pragma once
// The client of a remote revision service for one repository, as the
// engine's branch layer uses it. The gRPC client implements it; tests use
// the fake in varn_testing.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_transport/error.hpp"

namespace varn_transport {

using BranchId16 = std::array<uint8_t, 16>;

// One point of a branch's ancestry: the parent's revision and the parent.
struct RemoteBranchPoint {
    varn_base::Hash revision;
    BranchId16 branch{};
    friend bool operator==(const RemoteBranchPoint&, const RemoteBranchPoint&) = default;
};

// A branch as the service describes it.
struct RemoteBranch {
    BranchId16 id{};
    std::string name;
    std::string category;
    std::string creator;
    uint64_t created = 0;
    varn_base::Hash latest;
    varn_base::Hash metadata;
    bool deleted = false;
    bool protect = false;
    std::vector<RemoteBranchPoint> stack;
    friend bool operator==(const RemoteBranch&, const RemoteBranch&) = default;
};

// A branch asked for by id or by name, never both.
using BranchSelector = std::variant<BranchId16, std::string>;

class RevisionProtocol {
public:
    virtual ~RevisionProtocol() = default;
    // One branch. `NotFound` when the service does not know it; an answer
    // without a branch fails with "BranchGet response missing branch". Asked
    // by id, an answer whose id is all zero carries the asked id
    // (`answer_for`).
    virtual varn_base::Task<std::expected<RemoteBranch, TransportError>> branch_get(BranchSelector branch) = 0;
    virtual varn_base::Task<std::expected<void, TransportError>> branch_create(BranchId16 id, std::string name,
                                                                               std::string category,
                                                                               std::string creator,
                                                                               std::vector<RemoteBranchPoint> stack) = 0;
    virtual varn_base::Task<std::expected<void, TransportError>> branch_delete(BranchId16 id) = 0;
    virtual varn_base::Task<std::expected<std::vector<RemoteBranch>, TransportError>> branch_list() = 0;
};

// The answer to a `branch_get` as callers see it: a zero id replaced by the
// asked id when the branch was asked for by id.
inline RemoteBranch answer_for(const BranchSelector& asked, RemoteBranch answer) {
    if (answer.id == BranchId16{}) {
        if (const auto* id = std::get_if<BranchId16>(&asked)) answer.id = *id;
    }
    return answer;
}

}  // namespace varn_transport
