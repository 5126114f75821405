#include "varn_storage/decode.hpp"

#include <fmt/format.h>

#include "varn_storage/messages.hpp"

namespace varn_storage::read {

using varn_base::Bytes;
using varn_base::Task;

Task<std::expected<FragmentData, FragmentError>> decode_fragment(varn_base::Address address, Fragment fragment,
                                                                 Bytes payload, bool decompress, bool verify) {
    return decode_fragment_with(address, fragment, std::move(payload), decompress, verify,
                                fragment_engine::compute_pool_submitter());
}

Task<std::expected<FragmentData, FragmentError>> decode_fragment_with(varn_base::Address address, Fragment fragment,
                                                                      Bytes payload, bool decompress, bool verify,
                                                                      fragment_engine::JobSubmitter submit) {
    FragmentData result{fragment, std::move(payload)};
    if (!decompress && !verify) co_return result;
    varn_base::Hash hash;
    if (!is_compressed(fragment)) {
        if (verify) hash = varn_base::Hash::of(result.payload.span());
    } else {
        auto content = co_await compress::pool::decompress_on_pool_with(fragment, result.payload, std::move(submit));
        if (!content)
            co_return std::unexpected(
                varn_error_set::forward_error<FragmentError>(std::move(content.error()), messages::kDecompress));
        if (verify) hash = varn_base::Hash::of(content->payload.span());
        if (decompress) result = std::move(*content);
    }
    if (verify && hash != address.hash)
        co_return std::unexpected(FragmentError::from_error(fmt::format("fragment hash mismatch, got {}", hash.fmt_hex())));
    co_return result;
}

}  // namespace varn_storage::read
