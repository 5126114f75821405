#pragma once
// Fixed-size records in the immutable store (the state record, the tree
// record): the content is the record's bytes exactly, so its address is the
// BLAKE3 hash of those bytes with the caller's context.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"

namespace varn_revision::immutable {

// Stores one piece of content under its address. Until the storage write
// path lands, callers pass it in.
using ContentWriter =
    std::function<std::expected<void, StoreError>(const varn_base::Address&, std::span<const uint8_t>)>;
// Reads content whole, refusing more than `max_size` bytes with `Oversized`.
using ContentReader =
    std::function<std::expected<std::vector<uint8_t>, StoreError>(const varn_base::Address&, uint64_t max_size)>;

std::expected<varn_base::Address, StoreError> write_content(const ContentWriter& writer,
                                                            std::span<const uint8_t> content,
                                                            const varn_base::AddressContext& context);

template <size_t N>
std::expected<varn_base::Address, StoreError> write_record(const ContentWriter& writer,
                                                           const std::array<uint8_t, N>& record,
                                                           const varn_base::AddressContext& context) {
    return write_content(writer, record, context);
}

namespace detail {
std::expected<void, StoreError> read_exact(const ContentReader& reader, const varn_base::Address& address,
                                           std::span<uint8_t> out);
}

// The null address (zero hash) answers an all-zero record without reading.
template <size_t N>
std::expected<std::array<uint8_t, N>, StoreError> read_record(const ContentReader& reader,
                                                              const varn_base::Address& address) {
    std::array<uint8_t, N> record{};
    if (address.hash.is_zero()) return record;
    auto done = detail::read_exact(reader, address, record);
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
}

}  // namespace varn_revision::immutable
