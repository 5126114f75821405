#pragma once
// Loading a whole working file into one shared buffer so that it can be
// chunked and hashed like any other content.
//
// Working files are read, never memory-mapped: a mapped file that another
// program truncates meanwhile raises SIGBUS on the next access and kills the
// process, and a read gives the same bytes. So every non-empty file's bytes
// are held in memory and every one takes memory permits for its size.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "varn_base/bytes.hpp"
#include "varn_base/io_error.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/permits.hpp"

namespace varn_storage::defragment {

struct LoadedFile {
    varn_base::Bytes content;
    // buffer_permits(length) of the memory pool, for a non-empty file whose
    // length could be read before it was opened; the caller keeps it while it
    // uses the content.
    std::optional<concurrency::MemoryPermit> permit;
};

// The metadata query and the read run on the blocking pool (inside the
// caller's VARN_CONTEXT). A file that ends before its measured length has
// been read fails with "failed to fill whole buffer"; a read job that panics
// or is cancelled gives an I/O error of kind Other. On failure the permit is
// given back.
varn_base::Task<std::expected<LoadedFile, varn_base::IoError>> load_file_bytes(
    std::filesystem::path path, concurrency::PermitPools& pools = concurrency::PermitPools::global());

// Fills `out` from offset 0 of the open file `fd`, in pieces, repeating reads
// the system interrupted. The blocking step of load_file_bytes.
std::expected<void, varn_base::IoError> read_exact_at(int fd, std::span<uint8_t> out);
// The same from file offset `offset`.
std::expected<void, varn_base::IoError> read_exact_at(int fd, std::span<uint8_t> out, uint64_t offset);
// Opens, measures and reads the whole file (blocking).
std::expected<varn_base::Bytes, varn_base::IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace varn_storage::defragment
