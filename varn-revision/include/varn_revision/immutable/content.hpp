#pragma once
// The revision engine's content writes through the storage write path: a
// buffer becomes stored fragments (chunked, deduplicated, compressed,
// uploaded when the options ask for the remote) and the address of its top
// fragment. Fixed-size records and metadata records are written the same
// way. Every failure carries the operation's name.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/record.hpp"
#include "varn_storage/write.hpp"

namespace varn_revision::immutable {

using varn_storage::write::StoredFragment;
using varn_storage::write::WriteOptions;

// What a content write needs of the repository: its immutable store, its
// partition and, when it has one, its remote. Stands in for the repository
// handle until that exists.
struct ContentTarget {
    varn_storage::write::Store store;
    varn_storage::write::Partition partition{};
    varn_storage::write::Remote remote;
};

// Writes one buffer; the remote is used only when `connect_remote` is set.
// A tracker turns the uploads into background tasks it counts.
varn_base::Task<std::expected<StoredFragment, StoreError>> write_content(WriteOptions options, ContentTarget target,
                                                                         varn_base::Bytes data,
                                                                         varn_base::AddressContext context,
                                                                         varn_storage::write::Tracker tracker);
varn_base::Task<std::expected<StoredFragment, StoreError>> write_untracked(WriteOptions options, ContentTarget target,
                                                                           varn_base::Bytes data,
                                                                           varn_base::AddressContext context);

// A fixed-size record. The write owns a copy of the record: the caller may
// drop or change its record at once, and a compression job that outlives
// the caller's frame never reads freed memory.
template <size_t N>
varn_base::Task<std::expected<StoredFragment, StoreError>> write_record(WriteOptions options,
                                                                        const std::array<uint8_t, N>& record,
                                                                        ContentTarget target,
                                                                        varn_base::AddressContext context) {
    return write_untracked(options, std::move(target), varn_base::Bytes::copy_of(record), context);
}

// The synchronous content seam of the state code, bound to the write path.
// It runs the write to its end on the calling thread, which must not be a
// runtime worker (callers use the blocking pool). The seam names content by
// the hash of its bytes, which is the stored address only for content of at
// most one fragment; longer content is refused rather than stored under an
// address that the seam's caller would not know.
ContentWriter content_writer(ContentTarget target, WriteOptions options);

}  // namespace varn_revision::immutable

namespace varn_revision::metadata {

inline constexpr uint64_t METADATA_MAX_SIZE = 1'048'576;

// Stores a metadata record as revision data under the zero context and
// answers the hash of its address; the empty record is never stored and is
// named by the zero hash. The record is copied before the call returns.
varn_base::Task<std::expected<varn_base::Hash, MetadataError>> write_metadata(std::span<const uint8_t> record,
                                                                              immutable::ContentTarget target,
                                                                              immutable::WriteOptions defaults);

}  // namespace varn_revision::metadata
