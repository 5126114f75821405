#pragma once
// Branch lookups in a lower layer (the branch module, the mutable store, the
// remote revision service) turned into the caller's set. Each records the
// caller's message, lets an internal failure through with its source,
// translates the lower layer's "not found" into the not-found kind that makes
// sense at this level, and moves every other failure into the target set
// with a second message of its own.
#include <array>
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "varn_revision/error.hpp"
#include "varn_storage/error.hpp"
#include "varn_transport/error.hpp"

namespace varn_revision {

using BranchId = std::array<uint8_t, 16>;

namespace detail {

using varn_error_set::detail::pass_success;

// The shared steps; `replace` builds the not-found replacement at `here`.
template <class Target, class T, class S, class Replace>
std::expected<T, Target> context_not_found(std::expected<T, S>&& result, std::string_view message,
                                           uint64_t not_found_kinds, Replace&& replace,
                                           std::string_view second_message, std::source_location where,
                                           varn_error_set::Location replacement_site,
                                           varn_error_set::Location conversion_site) {
    using namespace varn_error_set;
    if (result.has_value()) [[likely]]
        return detail::pass_success<Target>(result);
    S error = std::move(result.error());
    error.push_location(Location::from(where, make_shared_text(message)));
    if (error.kind() == Kind::Internal) return std::unexpected(Target(TracedInternal(std::move(error))));
    if ((not_found_kinds & kind_bit(error.kind())) != 0)
        return std::unexpected(Target(replace(std::move(replacement_site))));
    conversion_site.context = make_shared_text(second_message);
    return std::unexpected(Target(Pending{ErrorValue(std::move(error)), std::move(conversion_site)}));
}

std::string id_hex(const BranchId& id);

}  // namespace detail

// The fixed places each lookup reports for its not-found replacement and for
// its conversion into the target set: traces name them the same way in every
// client of the engine, whatever line this header puts the code on.
namespace branch_sites {
using varn_error_set::Site;
inline constexpr Site kRevisionReplaced{"varn-revision/src/revision", 1213, 25};
inline constexpr Site kRevisionConverted{"varn-revision/src/revision", 1217, 36};
inline constexpr Site kInfoReplaced{"varn-revision/src/branch/info", 129, 62};
inline constexpr Site kInfoConverted{"varn-revision/src/branch/info", 130, 28};
inline constexpr Site kRemoteReplaced{"varn-revision/src/branch", 722, 50};
inline constexpr Site kRemoteConverted{"varn-revision/src/branch", 725, 28};
inline constexpr Site kNameReplaced{"varn-revision/src/branch", 700, 17};
inline constexpr Site kNameConverted{"varn-revision/src/branch", 704, 28};
inline constexpr Site kRecordReplaced{"varn-revision/src/branch", 540, 17};
inline constexpr Site kRecordConverted{"varn-revision/src/branch", 544, 28};
}  // namespace branch_sites

// Resolving a revision specifier that names a branch: a missing branch is a
// missing revision named by the specifier.
template <class T>
std::expected<T, EngineError> context_not_found_revision(std::expected<T, BranchError>&& result,
                                                         std::string_view message, std::string_view revision,
                                                         std::source_location where = std::source_location::current()) {
    return detail::context_not_found<EngineError>(
        std::move(result), message, varn_error_set::kind_bit(varn_error_set::Kind::BranchNotFound),
        [&](varn_error_set::Location site) {
            return varn_error_set::Raised<kind::RevisionNotFound>{{std::string(revision)}, std::move(site)};
        },
        "resolving branch for revision", where, branch_sites::kRevisionReplaced,
        branch_sites::kRevisionConverted);
}

// The branch information operation: a missing branch is plain `NotFound`.
template <class T>
std::expected<T, BranchInfoError> context_not_found_info(std::expected<T, BranchError>&& result,
                                                         std::string_view message,
                                                         std::source_location where = std::source_location::current()) {
    return detail::context_not_found<BranchInfoError>(
        std::move(result), message, varn_error_set::kind_bit(varn_error_set::Kind::BranchNotFound),
        [](varn_error_set::Location site) { return varn_error_set::Raised<kind::NotFound>{{}, std::move(site)}; },
        "resolving branch info", where, branch_sites::kInfoReplaced,
        branch_sites::kInfoConverted);
}

// Asking the remote revision service for a branch: a remote `NotFound` is a
// missing branch named by its id.
template <class T>
std::expected<T, BranchError> context_not_found_remote(std::expected<T, varn_transport::TransportError>&& result,
                                                       std::string_view message, const BranchId& branch,
                                                       std::source_location where = std::source_location::current()) {
    return detail::context_not_found<BranchError>(
        std::move(result), message, varn_error_set::kind_bit(varn_error_set::Kind::NotFound),
        [&](varn_error_set::Location site) {
            return varn_error_set::Raised<kind::BranchNotFound>{{detail::id_hex(branch)}, std::move(site)};
        },
        "Failed to get information from remote", where, branch_sites::kRemoteReplaced,
        branch_sites::kRemoteConverted);
}

inline constexpr uint64_t kStoreNotFoundKinds = varn_error_set::kind_bit(varn_error_set::Kind::AddressNotFound) |
                                                varn_error_set::kind_bit(varn_error_set::Kind::PayloadNotFound);

// Reading a branch's name-to-id entry from the mutable store: an absent
// entry is a missing branch named as the caller named it.
template <class T>
std::expected<T, BranchError> context_not_found_name(std::expected<T, varn_storage::StorageError>&& result,
                                                     std::string_view message, std::string_view branch_name,
                                                     std::source_location where = std::source_location::current()) {
    return detail::context_not_found<BranchError>(
        std::move(result), message, kStoreNotFoundKinds,
        [&](varn_error_set::Location site) {
            return varn_error_set::Raised<kind::BranchNotFound>{{std::string(branch_name)}, std::move(site)};
        },
        "Failed to resolve branch name", where, branch_sites::kNameReplaced,
        branch_sites::kNameConverted);
}

// Loading a branch record from the mutable store: an absent record is a
// missing branch named by its id.
template <class T>
std::expected<T, BranchError> context_not_found_record(std::expected<T, varn_storage::StorageError>&& result,
                                                       std::string_view message, const BranchId& branch,
                                                       std::source_location where = std::source_location::current()) {
    return detail::context_not_found<BranchError>(
        std::move(result), message, kStoreNotFoundKinds,
        [&](varn_error_set::Location site) {
            return varn_error_set::Raised<kind::BranchNotFound>{{detail::id_hex(branch)}, std::move(site)};
        },
        "Failed to load data from mutable store", where, branch_sites::kRecordReplaced,
        branch_sites::kRecordConverted);
}

}  // namespace varn_revision
