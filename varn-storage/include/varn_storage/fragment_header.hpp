#pragma once
// The 16-byte fragment header and its flag bits, the size limit every
// fragment obeys, and the checks a fragment passes before it is stored.
#include <cstdint>
#include <expected>
#include <span>

#include "varn/values.hpp"
#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_storage/error.hpp"

namespace varn_storage {

using varn::Fragment;

// The largest payload of any fragment, the largest chunk and the largest
// leaf content; inclusive.
inline constexpr uint64_t FRAGMENT_SIZE_THRESHOLD = 262'144;

inline constexpr uint32_t FRAGMENT_FLAG_LIST = 0x1;
inline constexpr uint32_t FRAGMENT_FLAG_LZ4 = 0x2;
inline constexpr uint32_t FRAGMENT_FLAG_PELLAM = 0x4;  // recognised, never produced or decoded
inline constexpr uint32_t FRAGMENT_FLAG_ZSTD = 0x8;
inline constexpr uint32_t FRAGMENT_FLAG_REVISION_DATA = 0x10000;
inline constexpr uint32_t FRAGMENT_FLAG_HISTORY_CACHE = 0x20000;
inline constexpr uint32_t QUERY_FLAG_REMOTE = 0x40000;
inline constexpr uint32_t QUERY_FLAG_PAYLOAD = 0x100000;

// Bits 1 to 7: the payload is compressed (bit 0 alone, a list, is not).
constexpr bool is_compressed(const Fragment& f) noexcept { return (f.flags & 0xFE) != 0; }
// The whole low byte clear: a raw leaf, which the codecs may compress.
constexpr bool is_compressible(const Fragment& f) noexcept { return (f.flags & 0xFF) == 0; }
constexpr bool is_list(const Fragment& f) noexcept { return (f.flags & FRAGMENT_FLAG_LIST) != 0; }

// A fragment header together with its bytes (payload or content).
struct FragmentData {
    Fragment fragment;
    varn_base::Bytes payload;
};

namespace write {

// What a fragment must satisfy before a store sees it, in this order: a
// non-zero hash and a non-empty payload; size_payload within the threshold
// (Oversized); a payload of exactly size_payload bytes.
std::expected<void, FragmentError> check_fragment(const varn_base::Address& address, const Fragment& fragment,
                                                  uint64_t payload_length);

}  // namespace write

}  // namespace varn_storage
