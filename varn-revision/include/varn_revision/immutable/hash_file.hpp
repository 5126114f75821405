#pragma once
// The revision engine's file hashing: the content hash of a working file as
// the write path would address it, with the repository's store and
// partition for the check against an expected stored list. Nothing is
// stored.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/content.hpp"

namespace varn_revision::immutable {

// Every failure carries "hashing file".
varn_base::Task<std::expected<varn_base::Hash, StoreError>> hash_file(
    ContentTarget target, std::filesystem::path path, std::optional<varn_base::Address> expected_address,
    std::optional<uint64_t> expected_size);

}  // namespace varn_revision::immutable
