#include "varn_revision/immutable/record.hpp"

#include <cstring>

namespace varn_revision::immutable {

std::expected<varn_base::Address, StoreError> write_content(const ContentWriter& writer,
                                                            std::span<const uint8_t> content,
                                                            const varn_base::AddressContext& context) {
    varn_base::Address address{varn_base::Hash::of(content), context};
    auto stored = varn_error_set::forward(writer(address, content), "writing immutable content");
    if (!stored) return std::unexpected(std::move(stored.error()));
    return address;
}

namespace detail {

std::expected<void, StoreError> read_exact(const ContentReader& reader, const varn_base::Address& address,
                                           std::span<uint8_t> out) {
    auto content = reader(address, out.size());
    if (content && content->size() > out.size())
        content = varn_error_set::fail(kind::Oversized{
            fmt::format("fragment size_content {} exceeds caller-supplied max {}", content->size(), out.size())});
    if (content && content->size() < out.size())
        content = std::unexpected(StoreError(varn_error_set::TracedInternal::from_error(
            fmt::format("unexpected size: slice {} vs content {}", out.size(), content->size()),
            varn_error_set::Location::from(std::source_location::current()))));
    auto read = varn_error_set::forward(std::move(content), "reading immutable data");
    if (!read) return std::unexpected(std::move(read.error()));
    std::memcpy(out.data(), read->data(), out.size());
    return {};
}

}  // namespace detail
}  // namespace varn_revision::immutable
