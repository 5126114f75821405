#pragma once
// Little-endian loads and stores on stored byte images. Stored records are
// never reinterpreted as C++ objects: every field goes through these, so the
// images may sit at any alignment and the reads never depend on host layout.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "varn_base/hash.hpp"

namespace varn_revision::state::le {

inline uint16_t load_u16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t load_u64(const uint8_t* p) noexcept { return uint64_t{load_u32(p)} | (uint64_t{load_u32(p + 4)} << 32); }

inline void store_u16(uint8_t* p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <size_t N>
inline std::array<uint8_t, N> load_bytes(const uint8_t* p) noexcept {
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), p, N);
    return out;
}
template <size_t N>
inline void store_bytes(uint8_t* p, const std::array<uint8_t, N>& v) noexcept {
    std::memcpy(p, v.data(), N);
}

inline varn_base::Hash load_hash(const uint8_t* p) noexcept { return varn_base::Hash{load_bytes<32>(p)}; }
inline void store_hash(uint8_t* p, const varn_base::Hash& h) noexcept { store_bytes(p, h.bytes); }

inline varn_base::Address load_address(const uint8_t* p) noexcept {
    return varn_base::Address{load_hash(p), varn_base::AddressContext{load_bytes<16>(p + 32)}};
}
inline void store_address(uint8_t* p, const varn_base::Address& a) noexcept {
    store_hash(p, a.hash);
    store_bytes(p + 32, a.context.bytes);
}

inline bool all_zero(std::span<const uint8_t> bytes) noexcept {
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

}  // namespace varn_revision::state::le
