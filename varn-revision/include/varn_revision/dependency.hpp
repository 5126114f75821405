#pragma once
// File dependencies: a file of a revision may depend on other files of the
// same revision, each dependency with text tags. The list is a dependency
// blob, referenced from the file's metadata under "dependencies" by address
// or held there whole. Layout (little-endian): a 16-byte header (magic
// 0x66646570, version 1, entry count, reserved), then per entry the node id
// (u32), the tag count (u16), 2 reserved bytes and the tags, each a u16
// length, the UTF-8 text and one padding byte after an odd length.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varn_base/task.hpp"
#include "varn_revision/error.hpp"
#include "varn_revision/immutable/read.hpp"

namespace varn_revision::dependency {

inline constexpr uint32_t kBlobMagic = 0x66646570;
inline constexpr uint32_t kBlobVersion = 1;

struct DependencyEntry {
    uint32_t node_id = 0;
    std::vector<std::string> tags;
    friend bool operator==(const DependencyEntry&, const DependencyEntry&) = default;
};

// The entries in blob order. Counts are checked against the blob's length
// before anything is reserved, so a forged count cannot make the reader
// allocate beyond what the blob could describe. Bytes after the last entry
// are ignored.
std::expected<std::vector<DependencyEntry>, EngineError> parse_blob(std::span<const uint8_t> blob);

// The dependencies named by a file's metadata record: none without a
// "dependencies" entry; an address value is read from the store, a raw value
// is the blob itself.
varn_base::Task<std::expected<std::vector<DependencyEntry>, EngineError>> read_dependencies(
    immutable::ContentTarget source, immutable::ReadOptions options, std::vector<uint8_t> file_metadata);

}  // namespace varn_revision::dependency
