#include "varn_revision/immutable/content.hpp"

#include <fmt/format.h>

#include "varn_base/runtime.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_revision::immutable {

using varn_base::Bytes;
using varn_base::Task;

Task<std::expected<StoredFragment, StoreError>> write_content(WriteOptions options, ContentTarget target, Bytes data,
                                                              varn_base::AddressContext context,
                                                              varn_storage::write::Tracker tracker) {
    varn_storage::write::Remote remote = options.connect_remote ? target.remote : nullptr;
    auto stored = co_await varn_storage::write::write_buffer(options, std::move(target.store), std::move(data),
                                                             target.partition, context, std::move(remote),
                                                             std::move(tracker), std::nullopt);
    co_return varn_error_set::forward_into<StoreError>(std::move(stored), "writing immutable content");
}

Task<std::expected<StoredFragment, StoreError>> write_untracked(WriteOptions options, ContentTarget target, Bytes data,
                                                                varn_base::AddressContext context) {
    co_return co_await write_content(options, std::move(target), std::move(data), context, nullptr);
}

ContentWriter content_writer(ContentTarget target, WriteOptions options) {
    return [target = std::move(target), options](const varn_base::Address& address,
                                                 std::span<const uint8_t> content) -> std::expected<void, StoreError> {
        if (content.size() > varn_storage::FRAGMENT_SIZE_THRESHOLD)
            return std::unexpected(StoreError::internal(fmt::format(
                "content of {} bytes has no single-fragment address; write it with write_content", content.size())));
        auto stored = varn_base::runtime::block_on(
            write_untracked(options, target, Bytes::copy_of(content), address.context));
        if (!stored) return std::unexpected(std::move(stored.error()));
        return {};
    };
}

}  // namespace varn_revision::immutable

namespace varn_revision::metadata {

using varn_base::Task;

namespace {

Task<std::expected<varn_base::Hash, MetadataError>> store_metadata(varn_base::Bytes record,
                                                                   immutable::ContentTarget target,
                                                                   immutable::WriteOptions options) {
    auto stored = co_await immutable::write_content(options, std::move(target), std::move(record), {}, nullptr);
    if (!stored)
        co_return std::unexpected(varn_error_set::forward_error<MetadataError>(std::move(stored.error()),
                                                                             "writing metadata"));
    co_return stored->address.hash;
}

Task<std::expected<varn_base::Hash, MetadataError>> ready(std::expected<varn_base::Hash, MetadataError> r) {
    co_return r;
}

}  // namespace

Task<std::expected<varn_base::Hash, MetadataError>> write_metadata(std::span<const uint8_t> record,
                                                                   immutable::ContentTarget target,
                                                                   immutable::WriteOptions defaults) {
    if (record.empty()) return ready(varn_base::Hash{});
    if (record.size() > METADATA_MAX_SIZE)
        return ready(varn_error_set::fail(varn_error_set::kind::Oversized{fmt::format(
            "metadata size {} exceeds {} byte limit; store large values as separate blobs and reference them via hash",
            record.size(), METADATA_MAX_SIZE)}));
    immutable::WriteOptions options = defaults;
    options.fixed_chunk_size = 0;
    options.flag_history_cache = 0;
    options.flag_revision_data = 1;
    options.copy_input = 0;
    // Copied here, so the caller's bytes may go as soon as this returns.
    return store_metadata(varn_base::Bytes::copy_of(record), std::move(target), options);
}

}  // namespace varn_revision::metadata
