#include "varn_revision/fs/os.hpp"
#include "varn_revision/immutable/hash_file.hpp"

namespace varn_revision::fs::os {

varn_base::Task<std::expected<varn_base::Hash, StoreError>> OsFileSystem::hash_file(
    immutable::ContentTarget target, util::RepoPath path, std::optional<node::Node> node) const {
    auto full = path.to_fs_path(root_);
    if (!full)
        co_return std::unexpected(varn_error_set::forward_error<StoreError>(std::move(full.error()), "hashing file"));
    std::optional<varn_base::Address> expected_address;
    std::optional<uint64_t> expected_size;
    if (node && !node->address.hash.is_zero()) expected_address = node->address;
    if (node && node->size != UINT64_MAX) expected_size = node->size;
    auto hashing = immutable::hash_file(std::move(target), std::move(*full), expected_address, expected_size);
    co_return co_await std::move(hashing);
}

}  // namespace varn_revision::fs::os
