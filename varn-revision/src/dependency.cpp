#include "varn_revision/dependency.hpp"

#include <cstring>
#include <source_location>
#include <string_view>

#include "varn_base/text.hpp"
#include "varn_revision/metadata.hpp"

namespace varn_revision::dependency {

namespace {

std::unexpected<EngineError> malformed(std::string_view message,
                                       std::source_location where = std::source_location::current()) {
    return std::unexpected(EngineError(
        varn_error_set::TracedInternal::from_error(std::string(message), varn_error_set::Location::from(where))));
}

template <class T>
T read_le(std::span<const uint8_t> b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);  // little-endian on this platform
    return v;
}

}  // namespace

std::expected<std::vector<DependencyEntry>, EngineError> parse_blob(std::span<const uint8_t> blob) {
    const size_t length = blob.size();
    if (length < 16) return malformed("dependency blob too short");
    if (read_le<uint32_t>(blob, 0) != kBlobMagic) return malformed("dependency blob bad magic");
    if (read_le<uint32_t>(blob, 4) != kBlobVersion) return malformed("dependency blob unsupported version");
    const uint32_t count = read_le<uint32_t>(blob, 8);
    if (count > (length - 16) / 8) return malformed("dependency blob entry_count exceeds what buffer can hold");
    std::vector<DependencyEntry> entries;
    entries.reserve(count);
    size_t at = 16;
    for (uint32_t e = 0; e < count; ++e) {
        if (at + 8 > length) return malformed("dependency blob truncated entry");
        DependencyEntry entry;
        entry.node_id = read_le<uint32_t>(blob, at);
        const uint16_t tag_count = read_le<uint16_t>(blob, at + 4);
        if (size_t{2} * tag_count > length - (at + 8)) return malformed("dependency blob tag_count exceeds remaining buffer");
        entry.tags.reserve(tag_count);
        at += 8;
        for (uint16_t t = 0; t < tag_count; ++t) {
            if (at + 2 > length) return malformed("dependency blob truncated tag");
            const uint16_t len = read_le<uint16_t>(blob, at);
            if (at + 2 + len > length) return malformed("dependency blob truncated tag data");
            const std::string_view text(reinterpret_cast<const char*>(blob.data() + at + 2), len);
            if (!varn_base::is_valid_utf8(text)) return malformed("dependency blob invalid UTF-8 in tag");
            entry.tags.emplace_back(text);
            at += 2 + len;
            if (len % 2 != 0) {
                if (at >= length) return malformed("dependency blob truncated tag padding");
                ++at;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

varn_base::Task<std::expected<std::vector<DependencyEntry>, EngineError>> read_dependencies(
    immutable::ContentTarget source, immutable::ReadOptions options, std::vector<uint8_t> file_metadata) {
    auto found = MetadataBlob::find_typed(file_metadata, "dependencies");
    if (!found) {
        if (found.error().is<kind::FileNotFound>()) co_return std::vector<DependencyEntry>{};
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(found.error()), "reading dependency metadata key"));
    }
    auto [value, type] = *found;
    if (type == MetadataType::Raw) co_return parse_blob(value);
    if (type != MetadataType::Address)
        co_return std::unexpected(EngineError::internal("unexpected metadata type for dependency key"));
    auto address = MetadataBlob::value_as_address(value);
    if (!address)
        co_return std::unexpected(
            varn_error_set::forward_error<EngineError>(std::move(address.error()), "parsing dependency address"));
    auto blob = co_await immutable::read_content(std::nullopt, options, std::move(source), *address);
    if (!blob)
        co_return std::unexpected(varn_error_set::forward_error<EngineError>(
            std::move(blob.error()), "reading dependency blob from immutable store"));
    co_return parse_blob(blob->span());
}

}  // namespace varn_revision::dependency
