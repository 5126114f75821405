#pragma once
// The revision engine's content reads through the storage read path: the
// content (or a window of it) as a buffer, into a caller's slice, as a
// fixed-size record, as a stream or into a file, and one fragment exactly as
// stored. Every failure gains "reading immutable data". The synchronous
// reader seam of the state code is bound to these reads by content_reader.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/content.hpp"
#include "varn_revision/immutable/record.hpp"
#include "varn_revision/metadata.hpp"
#include "varn_storage/read.hpp"

namespace varn_revision::immutable {

using varn_storage::read::FileReadResult;
using varn_storage::read::Range;
using varn_storage::read::ReadOptions;

// The suffix of the temporary file of a file read.
inline constexpr std::string_view kTemporarySuffix = ".~varntemp";

varn_base::Task<std::expected<varn_base::Bytes, StoreError>> read_content(std::optional<Range> range,
                                                                         ReadOptions options, ContentTarget source,
                                                                         varn_base::Address address);
// The whole content into `slice` (exactly as long); await it directly.
varn_base::Task<std::expected<void, StoreError>> read_into_slice(ReadOptions options, ContentTarget source,
                                                                std::span<uint8_t> slice,
                                                                varn_base::Address address);
// A record of N bytes: the zero address is N zero bytes (nothing fetched);
// longer content is Oversized, shorter fails.
template <size_t N>
varn_base::Task<std::expected<std::array<uint8_t, N>, StoreError>> read_fixed(ReadOptions options,
                                                                             ContentTarget source,
                                                                             varn_base::Address address) {
    std::array<uint8_t, N> record{};
    if (address.hash.is_zero()) co_return record;
    options.max_size = N;
    auto done = co_await read_into_slice(options, std::move(source), record, address);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return record;
}
// Streams the content into `sender`; answers the size the consumer must
// count its bytes against (see varn_storage::read::read_stream).
varn_base::Task<std::expected<uint64_t, StoreError>> read_stream(ContentTarget source, varn_base::Address address,
                                                                ReadOptions options,
                                                                varn_base::sync::mpsc::Sender<varn_base::Bytes> sender);
varn_base::Task<std::expected<FileReadResult, StoreError>> read_into_file(ReadOptions options, ContentTarget source,
                                                                         std::filesystem::path target,
                                                                         varn_base::Address address);
// One fragment exactly as stored (no decompression, no check), for the push.
varn_base::Task<std::expected<varn_storage::FragmentData, StoreError>> load_raw_fragment(
    ContentTarget source, varn_base::Address address, varn_storage::local::MatchKind match);

// The state code's synchronous reader bound to read_content. It runs the
// read to its end on the calling thread, which must not be a runtime worker.
ContentReader content_reader(ContentTarget source, ReadOptions options);

}  // namespace varn_revision::immutable

namespace varn_revision::metadata {

// The record stored under {hash, zero context}, read through the read path
// with the reader's size limit; the zero hash is the empty record.
varn_base::Task<std::expected<MetadataBlob, MetadataError>> read_metadata(immutable::ContentTarget source,
                                                                          immutable::ReadOptions options,
                                                                          varn_base::Hash hash);

}  // namespace varn_revision::metadata
