#include "varn_revision/text_forms.hpp"

#include "varn_base/text.hpp"

namespace varn_revision {

std::string display_text(const char* data, uint64_t len) {
    if (len == 0) return {};
    return varn_base::lossy_utf8(std::string_view(data, len));
}

std::string_view to_string(VarnBranchLocation location) noexcept {
    return location == VarnBranchLocation::Remote ? "remote" : "local";
}

std::string repository_context_debug(const varn_base::AddressContext& partition) {
    return "RepositoryContext(" + partition.fmt_hex() + ")";
}

}  // namespace varn_revision
