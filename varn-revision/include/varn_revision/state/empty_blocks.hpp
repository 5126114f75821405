#pragma once
// The empty forms of a node block's name table and of a file-metadata block:
// what the engine starts from when a state records no stored block (an
// all-zero address).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace varn_revision::state {

struct NameTable {
    static constexpr size_t kSlotSize = 16;
    // The slot counts a table grows through; an empty table has the smallest.
    static constexpr std::array<size_t, 8> kSlotCounts = {3943,    33211,   210127,  548579,
                                                          1378673, 3222269, 8181421, 26196523};
    static constexpr size_t kDataReserve = 262144;

    uint64_t state = 0;
    std::vector<uint8_t> entries;  // slots of 16 bytes
    std::vector<uint8_t> data;     // name bytes

    static NameTable empty();
};

struct FileMetadataBlock {
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kSize = 65536 + kHeaderSize;

    uint64_t state = 0;  // the block's lock word

    static FileMetadataBlock empty();
    std::span<uint8_t> bytes() noexcept { return {reinterpret_cast<uint8_t*>(words_.data()), kSize}; }
    std::span<const uint8_t> bytes() const noexcept { return {reinterpret_cast<const uint8_t*>(words_.data()), kSize}; }

private:
    std::vector<uint32_t> words_;  // 4-byte aligned storage of the block
};

}  // namespace varn_revision::state
