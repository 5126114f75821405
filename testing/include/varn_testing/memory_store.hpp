#pragma once
// A local immutable store kept in memory, for the write and read path tests.
#include "varn_storage/local/immutable_store.hpp"
#include "varn_testing/fixtures.hpp"

namespace varn_testing {

// A partition and an address context told apart by one byte.
inline std::array<uint8_t, 16> partition_of(uint8_t b) {
    std::array<uint8_t, 16> p{};
    p[0] = b;
    return p;
}
inline varn_base::AddressContext context_of(uint8_t b) {
    varn_base::AddressContext c{};
    c.bytes[15] = b;
    return c;
}

inline varn_storage::local::ImmutableStoreInterface memory_immutable_store() {
    varn_storage::local::ImmutableStoreOptions o;
    o.delayed_write_back = false;
    o.env = env_of({});
    auto s = varn_storage::local::LocalImmutableStore::open(std::move(o));
    if (!s) std::abort();
    return varn_storage::local::ImmutableStoreInterface(*s);
}

}  // namespace varn_testing
