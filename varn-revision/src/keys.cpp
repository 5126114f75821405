#include "varn_revision/keys.hpp"

#include "varn_revision/util/lower.hpp"

namespace varn_revision {

varn_base::Hash mutable_key::file_mtime_key(const std::array<uint8_t, 16>& instance, std::string_view path) {
    const std::string lower = util::to_lower(path);
    return varn_storage::mutable_key::file_mtime_key(instance, varn_storage::LowerCased(lower));
}

LockPathEntry LockPathEntry::make(std::string_view path, const std::array<uint8_t, 16>& branch) {
    return LockPathEntry{std::string(path), branch, varn_base::Hash::of(path)};
}

}  // namespace varn_revision
