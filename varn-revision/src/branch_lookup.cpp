#include "varn_revision/branch_lookup.hpp"

#include "varn_base/hash.hpp"

namespace varn_revision::detail {

std::string id_hex(const BranchId& id) { return varn_base::encode_hex(id); }

}  // namespace varn_revision::detail
