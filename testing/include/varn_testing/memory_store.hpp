#pragma once
// A local immutable store held in memory, for tests of the write path and
// of everything that reads fragments, and reproducible random content.
// Header-only: its users link varn_storage themselves.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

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

// A new empty store with no folder and no delayed write-back.
inline varn_storage::local::ImmutableStoreInterface memory_immutable_store() {
    varn_storage::local::ImmutableStoreOptions o;
    o.delayed_write_back = false;
    o.env = env_of({});
    auto s = varn_storage::local::LocalImmutableStore::open(std::move(o));
    if (!s) std::abort();
    return varn_storage::local::ImmutableStoreInterface(*s);
}

// `n` bytes from a seeded generator: the same seed, the same bytes.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace varn_testing
