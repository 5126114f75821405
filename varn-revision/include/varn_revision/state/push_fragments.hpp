#pragma once
// Which stored fragments a push must make sure the server holds: every
// fragment that a new revision state ("to") references and its parent state
// ("from") does not. The two states are compared list by list (their own
// records, node blocks, file metadata blocks), records and blocks are
// expanded into the fragments that store them, changed file contents, the
// metadata records of changed file entries and the current branch's
// metadata record are added, and one sorted list without duplicates comes
// back.
//
// Fragment lists met during expansion are untrusted: they are followed at
// most `kMaxExpansionDepth` levels deep, their offsets must increase (a list
// that breaks either rule is listed itself, not expanded), and the store
// work of all expansions in the process is bounded by one semaphore.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/repository/context.hpp"
#include "varn_revision/state/state.hpp"
#include "varn_revision/state/tree.hpp"
#include "varn_storage/write.hpp"

namespace varn_revision::state::push {

using AddressList = std::vector<varn_base::Address>;

// How deep fragment lists are followed below an expanded address.
inline constexpr uint32_t kMaxExpansionDepth = 17;
// Expansions doing store work at once, across the process.
inline constexpr size_t kExpansionStoreSlots = 256;

// What the collection needs of a repository.
struct PushSource {
    // State reads (the content reader) and the tree walk.
    RepositoryHandle repository;
    // Queries and fragment-list reads of the expansion go to its immutable
    // store, in its repository's partition. The current branch (its anchor)
    // and that branch's metadata record are read through it too.
    varn_revision::repository::ContextHandle context;
};
using PushSourceHandle = std::shared_ptr<const PushSource>;

// The sorted difference: every element of `to` not in `from`, in the order
// of `to` (both sorted ascending).
AddressList sorted_difference(const AddressList& from, const AddressList& to);

// One address as the fragments that store it: the address itself and, for a
// fragment list, the expansion of every entry. A fragment the store does not
// hold is listed alone. With `skip_remote_known` a fragment the store holds
// for this partition as received from the remote is left out (a list's
// entries are still expanded). Only the store's SlowDown fails it.
varn_base::Task<std::expected<std::optional<AddressList>, EngineError>> fragment_expansion_task(
    varn_base::Address address, PushSourceHandle source, bool skip_remote_known, uint32_t depth = 0);

// `fragment_expansion_task` over every non-zero address, bounded per call,
// concatenated in completion order; the first failure is returned alone.
varn_base::Task<std::expected<AddressList, EngineError>> expand_addresses(AddressList addresses,
                                                                          PushSourceHandle source,
                                                                          bool skip_remote_known, uint32_t depth = 0);

// A state's own records: link list, revision metadata, tree, node block
// list, file metadata block list, delta block, the legacy name table when
// there is one, and the state record. Zero entries stay.
std::expected<AddressList, EngineError> record_addresses(const StateHandle& state, const RepositoryHandle& repository);
// One address per stored node block / file metadata block, in block order
// (read failures: "Failed to deserialize node block list").
std::expected<AddressList, EngineError> node_block_addresses(const StateHandle& state,
                                                             const RepositoryHandle& repository);
std::expected<AddressList, EngineError> file_metadata_block_addresses(const StateHandle& state,
                                                                      const RepositoryHandle& repository);

// The name table hash in a stored node block's header; zero for a block of
// an older layout (whose names are stored with the block). A piece that is
// no node block fails with "Failed to deserialize node block".
std::expected<varn_base::Hash, EngineError> read_name_block_address(const RepositoryHandle& repository,
                                                                    const varn_base::Address& block);

// The expanded fragments of the name tables of `blocks`, sorted.
varn_base::Task<std::expected<AddressList, EngineError>> collect_name_block_fragments(PushSourceHandle source,
                                                                                      AddressList blocks,
                                                                                      bool skip_remote_known);

// The expanded contents of the files below `to_node` whose address differs
// from their counterpart (matched by name hash) below `from_node`
// (`node::INVALID`: none). Completion order, not sorted.
varn_base::Task<std::expected<AddressList, EngineError>> collect_file_fragments(PushSourceHandle source,
                                                                                StateHandle from, StateHandle to,
                                                                                uint32_t from_node, uint32_t to_node,
                                                                                bool skip_remote_known);

// For file metadata block `n` of `to` (stored at `block`; the block at the
// same position of the parent state at `base`, if any): the expanded
// metadata records of its changed entries of used, non-free slots and of the
// addresses those records hold; sorted, without duplicates.
varn_base::Task<std::expected<AddressList, EngineError>> file_metadata_blob_task(PushSourceHandle source,
                                                                                 StateHandle to, uint64_t n,
                                                                                 varn_base::Address block,
                                                                                 std::optional<varn_base::Address> base,
                                                                                 bool skip_remote_known);

// The whole collection; no partial list is ever returned with an error.
varn_base::Task<std::expected<AddressList, EngineError>> collect_new_fragments(PushSourceHandle source,
                                                                               StateHandle from, StateHandle to,
                                                                               bool skip_remote_known);

}  // namespace varn_revision::state::push
