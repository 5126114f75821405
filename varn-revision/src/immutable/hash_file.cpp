#include "varn_revision/immutable/hash_file.hpp"

#include "varn_storage/hash_file.hpp"

namespace varn_revision::immutable {

varn_base::Task<std::expected<varn_base::Hash, StoreError>> hash_file(
    ContentTarget target, std::filesystem::path path, std::optional<varn_base::Address> expected_address,
    std::optional<uint64_t> expected_size) {
    auto pending = varn_storage::write::hash_file(std::move(target.store), target.partition, std::move(path),
                                                  expected_address, expected_size);
    auto hashed = co_await std::move(pending);
    co_return varn_error_set::forward(std::move(hashed), "hashing file");
}

}  // namespace varn_revision::immutable
