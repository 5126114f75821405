#pragma once
// The two 64-bit hashes of names and texts, both XXH3-64 (seed 0, default
// secret):
//   node_name_hash  of the UTF-8 bytes after the full Unicode lower-case
//                   mapping (locale-free, with the final-sigma rule;
//                   util/lower.hpp): names that differ only in letter case
//                   share one hash, which revision states' case-insensitive
//                   lookups rely on;
//   xxh3_64         of the bytes exactly as they are.
#include <cstdint>
#include <string_view>

namespace varn_revision {

uint64_t node_name_hash(std::string_view name);
uint64_t xxh3_64(std::string_view bytes);

}  // namespace varn_revision
