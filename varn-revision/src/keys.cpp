#include "varn_revision/keys.hpp"

namespace varn_revision {

namespace mutable_key {
MutableItemKey merge_dirty_tracking() {
    return MutableItemKey{varn_base::Hash::of(std::string_view("wyvmerge-dirty-tracking")), 0};
}
}  // namespace mutable_key

LockPathEntry LockPathEntry::make(std::string_view path, const std::array<uint8_t, 16>& branch) {
    return LockPathEntry{std::string(path), branch, varn_base::Hash::of(path)};
}

}  // namespace varn_revision
