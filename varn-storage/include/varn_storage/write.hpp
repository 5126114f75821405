#pragma once
// The fragment write path: content into stored fragments. write_buffer stores
// content of at most 256 KiB as one fragment and cuts longer content into
// chunks (write_chunked), each stored by its own task, behind a fragment
// list whose address is the content's address. Every fragment goes through
// store_fragment: validated, looked up, stored once per store (one leader per
// in-flight fragment), compressed when it pays, uploaded at best effort.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/permits.hpp"
#include "varn_storage/session.hpp"
#include "varn_storage/write_tracker.hpp"

namespace varn_storage {

// The local store keeps its own copy of the header type.
inline local::Fragment to_local(const Fragment& f) noexcept { return {f.flags, f.size_payload, f.size_content}; }
inline Fragment from_local(const local::Fragment& f) noexcept { return {f.flags, f.size_payload, f.size_content}; }

}  // namespace varn_storage

namespace varn_storage::write {

using Partition = std::array<uint8_t, 16>;
using Store = local::ImmutableStoreInterface;
using Remote = std::shared_ptr<session::RemoteStore>;
using Tracker = std::shared_ptr<write_tracker::WriteTracker>;
using concurrency::MemoryPermit;

// The options of every content write, 16 bytes.
struct WriteOptions {
    uint64_t fixed_chunk_size = 0;  // 0: content-defined chunking
    uint8_t flag_history_cache = 0;
    uint8_t flag_revision_data = 0;  // also: deduplication needs the payload
    uint8_t connect_remote = 0;      // read by the callers that build the remote
    uint8_t copy_input = 0;          // each chunk copied before it is stored
    std::array<uint8_t, 4> reserved{};

    uint32_t option_flags() const noexcept {
        return (flag_history_cache ? FRAGMENT_FLAG_HISTORY_CACHE : 0u) |
               (flag_revision_data ? FRAGMENT_FLAG_REVISION_DATA : 0u);
    }
};
static_assert(sizeof(WriteOptions) == 16);

struct StoredFragment {
    varn_base::Address address;
    Fragment fragment;
    bool deduplicated = false;
};

// What a store query reported; all zero when the query failed.
struct QueryOutcome {
    Fragment fragment{};
    local::MatchKind kind = local::MatchNone;
};

// The process-wide compression mode: 1 to 4 name an algorithm, anything else
// is zstd. Starts at 0.
std::atomic<uint32_t>& compression_mode() noexcept;

// Looks the fragment up at MatchFull; a failing query counts as absent.
varn_base::Task<QueryOutcome> query_fragment(Store store, Partition partition, varn_base::Address address);

// The store step: reuses an intact local copy or compresses, uploads to the
// remote at best effort, puts into the local store (SlowDown retried with
// the default backoff). Releases the permit and the registry entry when it
// ends, whatever the outcome. Returns the header as stored.
struct StoreStep {
    Store store;
    Partition partition{};
    varn_base::Address address;
    Fragment fragment;
    varn_base::Bytes payload;
    Remote remote;
    QueryOutcome query;
    std::optional<MemoryPermit> permit;
    bool require_payload = false;
    write_tracker::InFlightEntry entry;
};
varn_base::Task<std::expected<std::pair<varn_base::Address, Fragment>, FragmentError>> store_fragment_payload(
    StoreStep step);

// Stores one fragment with deduplication; with a tracker the upload runs in
// the background and the result comes after one query at most.
varn_base::Task<std::expected<StoredFragment, FragmentError>> store_fragment(
    varn_base::Bytes payload, Partition partition, varn_base::Address address, Fragment fragment,
    std::optional<MemoryPermit> permit, Store store, Remote remote, Tracker tracker, bool require_payload);

// One buffer of content: a single fragment up to 256 KiB, else chunked.
varn_base::Task<std::expected<StoredFragment, FragmentError>> write_buffer(
    WriteOptions options, Store store, varn_base::Bytes content, Partition partition,
    varn_base::AddressContext context, Remote remote, Tracker tracker, std::optional<MemoryPermit> permit);

// How a working file is stored: read in windows of this size, at most this
// many windows at once (read ahead, being cut, or with chunks being stored).
inline constexpr size_t INGEST_WINDOW_BYTES = size_t{8} << 20;
inline constexpr size_t INGEST_WINDOWS_AHEAD = 4;

// The content of the working file at `path`, stored as write_buffer stores
// the same bytes (the same addresses), without ever holding the whole file:
// the file streams through a few windows, each cut and its chunks stored
// while the next is read. The file is read, never mapped, up to the length
// measured when it was opened; one that ends before fails with "read file:
// {path}" (so does one that cannot be opened).
varn_base::Task<std::expected<StoredFragment, FragmentError>> write_file(
    WriteOptions options, Store store, std::filesystem::path path, Partition partition,
    varn_base::AddressContext context, Remote remote, Tracker tracker,
    concurrency::PermitPools& pools = concurrency::PermitPools::global());

// A fragment list of `covered` content bytes: one list fragment, or pieces
// under parent lists; in hash-only mode nothing is stored.
varn_base::Task<std::expected<StoredFragment, FragmentError>> write_list(
    Store store, Partition partition, varn_base::AddressContext context, varn_base::Bytes list, uint64_t covered,
    WriteOptions options, bool hash_only, Remote remote, Tracker tracker);

}  // namespace varn_storage::write

namespace varn_storage::fragment_engine {

// The chunked path. In hash-only mode it computes the address a write would
// give without storing anything or taking permits, hashing chunks in a
// bounded number of batches.
varn_base::Task<std::expected<write::StoredFragment, FragmentError>> write_chunked(
    varn_base::Bytes content, bool hash_only, std::optional<write::MemoryPermit> permit, write::Store store,
    write::Partition partition, varn_base::AddressContext context, write::WriteOptions options, write::Remote remote,
    write::Tracker tracker);

}  // namespace varn_storage::fragment_engine
