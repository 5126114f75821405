#pragma once
// The state record: the fixed 320-byte root of a stored revision state. Its
// BLAKE3 hash is the state's signature, by which branch heads, anchors,
// parents and links name a revision.
//
//   0 u32 magic 0xD37A208E      24 u64 revision number    128 metadata
//   4 u32 version (1, 2 read;   32 parent                  160 link list
//         2 written)            64 other parent            192 link merge state
//   8 u32 flags                 96 tree record             224..319 reserved
//  12..23 reserved
//
// Hashes are raw 32-byte BLAKE3 hashes; all zero means the piece is absent.
// The reserved areas are never interpreted and are carried through a load
// and the next store unchanged, so the header is kept as its image.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "varn_base/hash.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/state/le.hpp"

namespace varn_revision::state {

inline constexpr uint32_t kStateMagic = 0xD37A208E;
inline constexpr uint32_t kStateVersion = 2;

// Bits of the header's flags word.
struct StateFlags {
    static constexpr uint32_t MODIFIED = 0x01;     // in memory only: differs from the stored record
    static constexpr uint32_t CONFLICTS = 0x02;    // unresolved conflicts of a merge-like operation
    static constexpr uint32_t MERGE = 0x04;        // a second parent from a merge
    static constexpr uint32_t CHERRY_PICK = 0x08;
    static constexpr uint32_t REVERT = 0x10;
    static constexpr uint32_t Stored = 0x1E;       // the bits a record keeps on load and store
    static constexpr uint32_t Merging = 0x1C;      // any merge-like operation in progress
};

struct StateHeader {
    static constexpr size_t kSize = 320;
    std::array<uint8_t, kSize> bytes{};

    // The header of a new, never stored state: all zero (magic and version
    // included; the writer sets them).
    static StateHeader empty() noexcept { return {}; }

    uint32_t magic() const noexcept { return le::load_u32(&bytes[0]); }
    uint32_t version() const noexcept { return le::load_u32(&bytes[4]); }
    uint32_t flags() const noexcept { return le::load_u32(&bytes[8]); }
    uint64_t revision_number() const noexcept { return le::load_u64(&bytes[24]); }
    varn_base::Hash parent() const noexcept { return le::load_hash(&bytes[32]); }
    varn_base::Hash other_parent() const noexcept { return le::load_hash(&bytes[64]); }
    // Parent, then other parent.
    std::array<uint8_t, 64> parents() const noexcept { return le::load_bytes<64>(&bytes[32]); }
    varn_base::Hash tree_address() const noexcept { return le::load_hash(&bytes[96]); }
    varn_base::Hash metadata_address() const noexcept { return le::load_hash(&bytes[128]); }
    varn_base::Hash link_list_hash() const noexcept { return le::load_hash(&bytes[160]); }
    varn_base::Hash link_merge_state_address() const noexcept { return le::load_hash(&bytes[192]); }

    void set_flags_word(uint32_t v) noexcept { le::store_u32(&bytes[8], v); }
    void set_tree_address(const varn_base::Hash& h) noexcept { le::store_hash(&bytes[96], h); }
    void set_link_list_hash(const varn_base::Hash& h) noexcept { le::store_hash(&bytes[160], h); }

    // The header accessors a state offers under its header lock. The setters
    // that change what the record says also set MODIFIED, except where noted.
    bool is_modified() const noexcept { return flags() & StateFlags::MODIFIED; }
    bool has_conflicts() const noexcept { return flags() & StateFlags::CONFLICTS; }
    bool is_merge() const noexcept { return flags() & StateFlags::MERGE; }
    bool is_cherry_pick() const noexcept { return flags() & StateFlags::CHERRY_PICK; }
    bool is_merging() const noexcept { return flags() & StateFlags::Merging; }
    void mark_modified() noexcept { set_flags_word(flags() | StateFlags::MODIFIED); }
    void set_cherry_pick() noexcept { set_flags_word(flags() | StateFlags::CHERRY_PICK); }  // MODIFIED unchanged
    void set_revert() noexcept { set_flags_word(flags() | StateFlags::REVERT); }            // MODIFIED unchanged
    void set_merge_flags() noexcept { set_flags_word(flags() | 0x07); }
    void set_cherry_pick_flags() noexcept { set_flags_word(flags() | 0x0B); }
    void set_revert_flags() noexcept { set_flags_word(flags() | 0x13); }
    // Commit: keeps only MODIFIED; does not set it.
    void clear_merge_flags() noexcept { set_flags_word(flags() & StateFlags::MODIFIED); }
    // Sets MODIFIED only when the number changes; returns whether it did.
    bool set_revision_number(uint64_t n) noexcept;
    void set_parent(const varn_base::Hash& h) noexcept;
    // A non-zero signature sets MERGE; a zero one clears MERGE and every bit
    // above the five defined ones. MODIFIED is set either way.
    void set_other_parent(const varn_base::Hash& h) noexcept;
    void set_metadata_address(const varn_base::Hash& h) noexcept;
    void set_link_merge_state_address(const varn_base::Hash& h) noexcept;
    // Zeroes a non-zero address and sets MODIFIED; a zero one is left alone.
    // Returns whether it changed.
    bool clear_link_merge_state() noexcept;

    friend bool operator==(const StateHeader&, const StateHeader&) = default;
};
static_assert(sizeof(StateHeader) == 320);

// A stored record accepted by `decode_state_header`.
struct DecodedStateHeader {
    StateHeader header;  // as stored, flags AND 0x1E
    // Read from a version-1 record: the next store rewrites every node block
    // (their name hashes are recomputed).
    bool update_name_hashes = false;
};

// Checks a stored record: the magic ("Corrupt header"), then the version
// ("Upgrade format: {}" for 3 to 4094, a newer writer; "Invalid format: {}"
// for 0 and from 4095 on). Clears MODIFIED and the undefined flag bits.
std::expected<DecodedStateHeader, EngineError> decode_state_header(std::span<const uint8_t, StateHeader::kSize> stored);

// The image a store writes: the header with magic, version 2 and flags AND
// 0x1E; reserved bytes as they are.
StateHeader encode_state_header(const StateHeader& header) noexcept;

// The signature of a stored record: the BLAKE3 hash of its 320 bytes.
inline varn_base::Hash state_signature(const StateHeader& stored) { return varn_base::Hash::of(stored.bytes); }

}  // namespace varn_revision::state
