#include "varn_revision/name_hash.hpp"

#include <xxhash.h>

#include <string>

#include "varn_revision/util/lower.hpp"

namespace varn_revision {

uint64_t node_name_hash(std::string_view name) { return xxh3_64(util::to_lower(name)); }

uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace varn_revision
