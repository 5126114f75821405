#pragma once
// A repository's branch records in its mutable store. Every record lies in
// the partition of the repository id; records of one branch are keyed by
// "wyv", the item name and both ids as hex (`pair_key`), the name-to-id
// record by "wyv", "id" and the lower-cased name (`branch_key`), so names
// that differ only in letter case share it. Values are 32 bytes; an all-zero
// value reads as absent, so both mean "no record".
//
// This folder owns the records and the lookups built on them (metadata
// record, latest revision with status and history, last sync point, name
// resolution). It never touches the working tree or the anchors.
#include <cstdint>
#include <expected>
#include <string_view>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/handles.hpp"
#include "varn_revision/repository/context.hpp"

namespace varn_revision::branch {

using Id16 = repository::Id16;
using repository::ContextHandle;
using varn_base::Hash;
using varn_base::Task;

inline constexpr std::string_view kBranchMetadata = "branch-metadata";
inline constexpr std::string_view kBranchHead = "branch-head";
inline constexpr std::string_view kBranchHeadStatus = "branch-head-status";
inline constexpr std::string_view kBranchHeadHistory = "branch-head-history";
inline constexpr std::string_view kBranchLastSync = "branch-last-sync";
inline constexpr std::string_view kNameId = "id";
inline constexpr std::string_view kLogTarget = "varn_revision::branch";

// The key of a record of `branch` in `repository`.
MutableItemKey record_key(std::string_view item, const Id16& repository, const Id16& branch);
// The key of the name-to-id record of `name` (lower-cased here); kind 2.
MutableItemKey name_key(std::string_view name);

// The record's value. An absent or all-zero record is `BranchNotFound`
// with the branch id in hex; other store failures keep their kind with
// "Failed to load data from mutable store".
Task<std::expected<MutableValue, BranchError>> load_branch_record(ContextHandle context, std::string_view item,
                                                                  Id16 branch);
// Replaces the record. `WriteRequired` (nothing written) without write
// access; store failures get "Failed to store data in mutable store".
Task<std::expected<void, BranchError>> store_branch_record(ContextHandle context, std::string_view item, Id16 branch,
                                                           MutableValue value);

// Maps `name` (any letter case) to `branch`: the id and 16 zero bytes.
// `WriteRequired` without write access; store failures get "Failed to
// store name-to-id mapping".
Task<std::expected<void, BranchError>> store_branch_name_id(ContextHandle context, std::string_view name, Id16 branch);
// The id the local mapping gives `name`: `BranchNotFound` with the name as
// given when none; other failures with "Failed to resolve branch name".
Task<std::expected<Id16, BranchError>> resolve_branch_id(ContextHandle context, std::string_view name);

// Whether the branch has a local metadata record; never fails.
Task<bool> has_branch_metadata(ContextHandle context, Id16 branch);

inline MutableValue value_of(const Hash& h) { return h.bytes; }
inline Hash hash_of(const MutableValue& v) {
    Hash h;
    h.bytes = v;
    return h;
}
// The first 16 bytes of a record value.
Id16 id_of(const MutableValue& v);

}  // namespace varn_revision::branch
