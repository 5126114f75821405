#include "varn_revision/keys.hpp"

namespace varn_revision {

LockPathEntry LockPathEntry::make(std::string_view path, const std::array<uint8_t, 16>& branch) {
    return LockPathEntry{std::string(path), branch, varn_base::Hash::of(path)};
}

}  // namespace varn_revision
