#pragma once
// The state-wide legacy name table that the oldest node block layout refers
// to for names too long to keep inline. Stored in three pieces:
//  - a 104-byte descriptor (its hash in the tree record): bytes 16..47 the
//    hash of the entry buffer, 64..95 the hash of the data buffer, the rest
//    not read;
//  - the entry buffer: an open-addressing table of 16-byte slots {u64 key,
//    u64 offset}, key 0 an empty slot, a prime number of slots;
//  - the data buffer: at each offset a u32 length and that many UTF-8 bytes.
// In memory it is `state::NameTable` (entries, data). It is only ever read.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "varn_base/hash.hpp"
#include "varn_revision/state/empty_blocks.hpp"
#include "varn_revision/state/le.hpp"

namespace varn_revision::nametable {

using LegacyNameTable = state::NameTable;

struct NameTableDescriptor {
    static constexpr size_t kSize = 104;
    std::array<uint8_t, kSize> bytes{};
    varn_base::Hash entry_buffer_hash() const noexcept { return state::le::load_hash(&bytes[16]); }
    varn_base::Hash data_buffer_hash() const noexcept { return state::le::load_hash(&bytes[64]); }
};
static_assert(sizeof(NameTableDescriptor) == 104);

// The most a reader takes of each buffer.
inline constexpr uint64_t kMaxEntryBufferBytes = 26196523ull * 16;  // 0x18fba2b0
inline constexpr uint64_t kMaxDataBufferBytes = 0x10000000;

// The slot count a table of `entry_bytes` stored bytes is used with: the
// smallest listed prime not below its whole slots, at most the largest.
size_t table_slots(size_t entry_bytes) noexcept;
// Brings a read entry buffer to that slot count: extended with empty slots,
// or cut to the largest count when it holds more.
void fit_entry_buffer(std::vector<uint8_t>& entries);

// The name stored under `key`, or the empty text: probing from slot key mod
// slots, stopping at the key, an empty slot or a full turn. A found name must
// lie inside the data buffer and be UTF-8, else it is empty too. Key 0 marks
// empty slots and never names anything.
std::string_view lookup(const LegacyNameTable& table, uint64_t key) noexcept;

}  // namespace varn_revision::nametable
