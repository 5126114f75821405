#include "varn_revision/immutable/read.hpp"

#include "varn_base/runtime.hpp"

namespace varn_revision::immutable {

using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;

namespace {
constexpr std::string_view kReading = "reading immutable data";

varn_storage::read::Remote remote_of(const ContentTarget& source) { return source.remote; }
}  // namespace

Task<std::expected<Bytes, StoreError>> read_content(std::optional<Range> range, ReadOptions options,
                                                    ContentTarget source, Address address) {
    auto read = co_await varn_storage::read::read_into_buffer(options, source.store, remote_of(source),
                                                              source.partition, address, range);
    co_return varn_error_set::forward_into<StoreError>(std::move(read), kReading);
}

Task<std::expected<void, StoreError>> read_into_slice(ReadOptions options, ContentTarget source,
                                                      std::span<uint8_t> slice, Address address) {
    auto read = co_await varn_storage::read::read_into_slice(options, source.store, remote_of(source),
                                                             source.partition, address, slice);
    co_return varn_error_set::forward_into<StoreError>(std::move(read), kReading);
}

Task<std::expected<uint64_t, StoreError>> read_stream(ContentTarget source, Address address, ReadOptions options,
                                                      varn_base::sync::mpsc::Sender<Bytes> sender) {
    auto read = co_await varn_storage::read::read_stream(source.store, remote_of(source), source.partition, address,
                                                         options, std::move(sender));
    co_return varn_error_set::forward_into<StoreError>(std::move(read), kReading);
}

Task<std::expected<FileReadResult, StoreError>> read_into_file(ReadOptions options, ContentTarget source,
                                                               std::filesystem::path target, Address address) {
    auto read = co_await varn_storage::read::read_into_file(options, source.store, std::move(target),
                                                            std::string(kTemporarySuffix), source.partition, address,
                                                            remote_of(source));
    co_return varn_error_set::forward_into<StoreError>(std::move(read), kReading);
}

Task<std::expected<varn_storage::FragmentData, StoreError>> load_raw_fragment(ContentTarget source, Address address,
                                                                              varn_storage::local::MatchKind match) {
    auto loaded = co_await varn_storage::read::store_get(source.store, source.partition, address, match);
    co_return varn_error_set::forward_into<StoreError>(std::move(loaded), "loading raw fragment from store");
}

ContentReader content_reader(ContentTarget source, ReadOptions options) {
    return [source = std::move(source), options](const Address& address,
                                                 uint64_t max_size) -> std::expected<std::vector<uint8_t>, StoreError> {
        ReadOptions limited = options;
        limited.max_size = max_size;
        auto read = varn_base::runtime::block_on(read_content(std::nullopt, limited, source, address));
        if (!read) return std::unexpected(std::move(read.error()));
        return read->to_vector();
    };
}

}  // namespace varn_revision::immutable

namespace varn_revision::metadata {

varn_base::Task<std::expected<MetadataBlob, MetadataError>> read_metadata(immutable::ContentTarget source,
                                                                          immutable::ReadOptions options,
                                                                          varn_base::Hash hash) {
    if (hash.is_zero()) co_return MetadataBlob();
    options.max_size = kMaxRecordSize;
    auto content = co_await immutable::read_content(std::nullopt, options, std::move(source),
                                                    varn_base::Address::from_hash(hash));
    // The parse and its checks are the synchronous reader's, fed the bytes
    // just read.
    auto fetched = [&content](const varn_base::Address&, uint64_t) -> std::expected<std::vector<uint8_t>, StoreError> {
        if (!content) return std::unexpected(std::move(content.error()));
        return content->to_vector();
    };
    co_return read(fetched, hash);
}

}  // namespace varn_revision::metadata
