#pragma once
// The case-insensitive hash of node names: XXH3-64 (seed 0, default secret)
// of the UTF-8 bytes of the name after the full Unicode lower-case mapping
// (locale-free, with the final-sigma rule). Names that differ only in letter
// case get the same hash.
#include <cstdint>
#include <string>
#include <string_view>

namespace varn_revision {

uint64_t xxh3_64(std::string_view name);

// The full Unicode lower-case form of `text` (ASCII on a fast path).
std::string to_lowercase(std::string_view text);

// `bytes` as UTF-8 text: each maximal ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace varn_revision
