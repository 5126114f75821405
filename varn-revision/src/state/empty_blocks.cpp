#include "varn_revision/state/empty_blocks.hpp"

namespace varn_revision::state {

NameTable NameTable::empty() {
    NameTable t;
    t.entries.assign(kSlotCounts[0] * kSlotSize, 0);
    t.data.reserve(kDataReserve);
    return t;
}

FileMetadataBlock FileMetadataBlock::empty() {
    FileMetadataBlock b;
    b.words_.assign(kSize / sizeof(uint32_t), 0);
    return b;
}

}  // namespace varn_revision::state
