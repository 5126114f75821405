#include "varn_revision/name_hash.hpp"

#include <xxhash.h>

#include <string>

#include "varn_revision/util/lower.hpp"

namespace varn_revision {

uint64_t xxh3_64(std::string_view name) {
    std::string lower = util::to_lower(name);
    return XXH3_64bits(lower.data(), lower.size());
}

}  // namespace varn_revision
