#pragma once
// The case-insensitive hash of node names: XXH3-64 (seed 0, default secret)
// of the UTF-8 bytes of the name after the full Unicode lower-case mapping
// (locale-free, with the final-sigma rule; util/lower.hpp). Names that differ
// only in letter case get the same hash.
#include <cstdint>
#include <string_view>

namespace varn_revision {

uint64_t xxh3_64(std::string_view name);

}  // namespace varn_revision
