#pragma once
// The per-fragment step of every read: decompress a fetched fragment and
// check its content hash against the address it was fetched by, each on
// request.
#include <expected>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/compress_pool.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_storage::read {

// With neither switch the fragment comes back untouched. A compressed
// fragment is decompressed when either is set (a failure gains "failed to
// decompress fragment"; NotSupported stays NotSupported); with `decompress`
// the content and its raw header come back, otherwise the stored form. With
// `verify` a content hash other than the address's fails with "fragment hash
// mismatch, got <computed hash>".
varn_base::Task<std::expected<FragmentData, FragmentError>> decode_fragment(varn_base::Address address,
                                                                          Fragment fragment,
                                                                          varn_base::Bytes payload, bool decompress,
                                                                          bool verify);
varn_base::Task<std::expected<FragmentData, FragmentError>> decode_fragment_with(
    varn_base::Address address, Fragment fragment, varn_base::Bytes payload, bool decompress, bool verify,
    fragment_engine::JobSubmitter submit);

}  // namespace varn_storage::read
