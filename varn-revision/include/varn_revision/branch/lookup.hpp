#pragma once
// Finding branches: a branch text (a name, or 32 hex digits of an id)
// resolved through the local records, the remote revision service or the id
// derived from the name; a branch's metadata record found locally or on the
// remote; what a lookup knows of one branch (`BranchInfoRecord`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn_revision/branch/branch_metadata.hpp"
#include "varn_revision/branch/records.hpp"
#include "varn_transport/revision_protocol.hpp"

namespace varn_revision::branch {

struct BranchInfoRecord {
    // Assembled from a metadata hash found for the id (local or default
    // mode); false for the service's own answer or a placeholder.
    bool local = false;
    bool archived = false;
    Id16 id{};
    Hash latest;
    Hash metadata;
    friend bool operator==(const BranchInfoRecord&, const BranchInfoRecord&) = default;
};

struct BranchSummary {
    std::string name;
    std::string category;
    std::string creator;
    std::vector<BranchPoint> stack;
    Id16 id{};
    Hash latest;
    uint64_t created = 0;
};

// Where lookups look: the call's `remote` flag wins over `local`; neither
// means local first, the remote as fallback.
enum class LookupMode : uint8_t { Default, Local, Remote };
LookupMode lookup_mode(bool local, bool remote);
// The running call's mode (Default outside a call).
LookupMode current_lookup_mode();

// A text of exactly 32 hex digits (either case) as an id, zero included.
std::optional<Id16> parse_branch_id(std::string_view text);

// The service's record of one branch by id: a branch it does not know is
// `BranchNotFound` with the hex id; other failures keep their kind with
// "Failed to get information from remote"; no client: "Failed to connect
// to remote revision service".
Task<std::expected<BranchInfoRecord, BranchError>> remote_branch_info(std::shared_ptr<repository::Connection> connection,
                                                                      Id16 repository, Id16 branch);

// The hash of the branch's metadata record: the local record, else a
// non-zero hash from the remote (not kept locally); else the local failure.
Task<std::expected<Hash, BranchError>> load_branch_metadata(ContextHandle context, Id16 branch);
// Writes the record ("Failed to serialize branch metadata") and names it
// as the branch's "branch-metadata" record.
Task<std::expected<Hash, BranchError>> store_branch_metadata(ContextHandle context, MetadataBlob blob, Id16 branch);
// The record under `hash` ("Failed to deserialize branch metadata").
Task<std::expected<MetadataBlob, BranchError>> deserialize_branch_metadata(ContextHandle context, Hash hash);
// `load_branch_metadata`, then the record.
Task<std::expected<MetadataBlob, BranchError>> read_branch_metadata(ContextHandle context, Id16 branch);
// The local record; when there is none (or it cannot be read), the
// remote's hash is kept as the branch's record and its record read. The
// local failure when the remote has no answer.
Task<std::expected<MetadataBlob, BranchError>> refresh_branch_metadata(ContextHandle context, Id16 branch);
// The summary of `metadata` (the tolerant walk) with the branch's latest.
Task<std::expected<BranchSummary, BranchError>> walk_branch_metadata(ContextHandle context, MetadataBlob metadata,
                                                                     Id16 branch);

// The remote's latest of the branch; any call failure is `BranchNotFound`
// with the hex id.
Task<std::expected<Hash, BranchError>> load_remote_branch_latest(std::shared_ptr<repository::Connection> connection,
                                                                 Id16 repository, Id16 branch);

// Whether the stored name of the record under `metadata` no longer leads to
// `branch` through the local mapping. Never fails (false on any failure
// before the mapping is asked).
Task<bool> is_branch_archived(ContextHandle context, Hash metadata, std::optional<std::string> name, Id16 branch);

// The id of a branch text: a non-zero hex id as is; the local mapping; the
// remote by name (the answer kept locally, write failures ignored); the id
// derived from the name when it has a latest (the mapping kept). Else
// `BranchNotFound` with the text.
Task<std::expected<Id16, BranchError>> resolve_branch(ContextHandle context, std::string name);

// What is known of a branch text, by mode.
Task<std::expected<BranchInfoRecord, BranchError>> load_branch_info(ContextHandle context, std::string branch,
                                                                    LookupMode mode);
Task<std::expected<BranchInfoRecord, BranchError>> load_branch_info(ContextHandle context, std::string branch);

// The records of a freshly cloned branch: metadata and name mapping unless
// the branch already has metadata, then (for a non-zero latest) the latest
// as synced and the last sync point. Failures carry "Failed to create local
// branch".
Task<std::expected<void, BranchError>> create_local_branch(ContextHandle context, std::string name, Id16 id,
                                                           Hash metadata, Hash latest);

}  // namespace varn_revision::branch
