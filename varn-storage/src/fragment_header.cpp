#include "varn_storage/fragment_header.hpp"

#include <fmt/format.h>

namespace varn_storage::write {

using varn_error_set::fail;
namespace kind = varn_error_set::kind;

std::expected<void, FragmentError> check_fragment(const varn_base::Address& address, const Fragment& fragment,
                                                  uint64_t payload_length) {
    if (address.hash.is_zero() || payload_length == 0 || fragment.size_payload == 0)
        return std::unexpected(FragmentError::internal("zero size or zero hash buffers can not be stored"));
    if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD)
        return fail(kind::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on store_fragment",
                                                fragment.size_payload, FRAGMENT_SIZE_THRESHOLD)});
    if (payload_length != fragment.size_payload)
        return std::unexpected(FragmentError::from_error(fmt::format(
            "store_fragment buffer length mismatch: buffer {} vs size_payload {}", payload_length, fragment.size_payload)));
    return {};
}

}  // namespace varn_storage::write
