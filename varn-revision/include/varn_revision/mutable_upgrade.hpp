#pragma once
// Sorting the entries of a mutable store of the initial (untyped) format into
// item kinds, for its one-time upgrade to typed items. The upgrade itself
// (walking the entries, choosing a classifier, rewriting the store) belongs
// to repository open; these are the per-entry decisions.
//
// An entry's kind goes into byte 2 of its item key (byte 18 of the entry),
// where the typed format keeps it. The classifiers never fail: whatever
// cannot be read or recognised is kind 0 (untyped). Their findings are
// logged at debug level under "varn_revision::store::mutable".
#include <cstdint>
#include <expected>

#include "varn_revision/immutable/record.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/local/mutable_store.hpp"

namespace varn_revision::mutable_store {

using varn_storage::local::LocalMutableStore;
using varn_storage::local::MutableEntry;

// The item kinds the upgrade recognises.
namespace item_kind {
inline constexpr uint8_t kUntyped = 0;
inline constexpr uint8_t kBranchMetadata = 1;
inline constexpr uint8_t kBranchId = 2;
inline constexpr uint8_t kBranchHead = 3;
inline constexpr uint8_t kRepositoryMetadata = 4;
inline constexpr uint8_t kRepositoryId = 5;
}  // namespace item_kind

// The value stored under exactly this (partition, key) in the local store,
// the key taken as stored (no kind byte folded in). An absent entry and an
// all-zero value are the store's not-found error carrying the key. Blocks
// on the store's bucket lock.
std::expected<varn_storage::local::MutableValue, varn_storage::StorageError> load_local_entry(
    LocalMutableStore& store, const varn_storage::local::MutablePartition& partition,
    const varn_storage::local::MutableKey& key);

// For an entry whose value names content in the immutable store: branch
// metadata (a metadata record with a branch key), repository metadata (one
// with a repository key), a branch head (a revision state record), else
// untyped.
void classify_immutable_value(MutableEntry& entry, const immutable::ContentReader& reader);

// For every other entry: a value holding only a 16-byte id is a branch name
// (the id has branch metadata under the entry's partition) or a repository
// name (the id has repository metadata); anything else is untyped.
void classify_plain_value(MutableEntry& entry, LocalMutableStore& store);

}  // namespace varn_revision::mutable_store
