#pragma once
// Working files against stored content: the hash a write of a file would
// give its content (without storing anything), and whether a file's bytes
// equal the content stored under an address.
//
// A large file that kept its size is first checked span by span against the
// fragment list the caller expects it to match: an unchanged file then costs
// one BLAKE3 pass and a few list fetches, never content-defined chunking, and
// the same bytes stored with another chunk layout keep their address.
//
// Working files are read with pread in pieces, never memory-mapped: a mapped
// file that an editor truncates meanwhile raises SIGBUS on the next access.
// Chunking streams the file through a bounded window, so hashing a file of
// any size holds a few MiB. Fragment lists read from the store are untrusted:
// nesting is limited, offsets must increase, and a list that breaks a rule is
// simply not used (the file is chunked, or counts as different).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/fs/fd.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/io_error.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/permits.hpp"
#include "varn_storage/write.hpp"

namespace varn_storage::write {

using varn_storage::kMaxListDepth;
using varn_storage::LeafSpan;

// An open working file, read in pieces at given offsets.
class WorkingFile {
public:
    // Opens read-only and measures the open file.
    static std::expected<WorkingFile, varn_base::IoError> open(const std::filesystem::path& path);
    WorkingFile(WorkingFile&& other) noexcept = default;
    WorkingFile& operator=(WorkingFile&&) = delete;

    // The length measured at open.
    uint64_t size() const noexcept { return size_; }
    // Fills `out` from `offset`; a file that ends first fails with
    // "failed to fill whole buffer".
    std::expected<void, varn_base::IoError> read_at(uint64_t offset, std::span<uint8_t> out) const;
    // True when the file holds no byte beyond `length` any more.
    std::expected<bool, varn_base::IoError> ends_at(uint64_t length) const;

private:
    WorkingFile(varn_base::fs::Fd fd, uint64_t size) noexcept : fd_(std::move(fd)), size_(size) {}
    varn_base::fs::Fd fd_;
    uint64_t size_ = 0;
};

// A failed read of a working file: "read file: {path}" over the I/O error.
FragmentError read_file_failure(const varn_base::IoError& error, const std::filesystem::path& path);

// One stored fragment, decompressed and checked against its hash. Every read
// of fragments for working files goes through here.
varn_base::Task<std::expected<FragmentData, FragmentError>> fetch_fragment(Store store, Partition partition,
                                                                           varn_base::Address address);

// The entries of one list fragment covering [start, end), appended to `out`
// as ListCursor walks them (at the top, depth 0): none when the list breaks
// one of its rules.
bool append_list_spans(std::span<const uint8_t> payload, uint64_t start, uint64_t end, std::vector<LeafSpan>& out);

// Chunk hashes of a file as content-defined chunking cuts it: the list
// payload (40-byte entries) of the whole file, read through a window of a
// few MiB. The file is `file.size()` bytes long and must not change length.
std::expected<std::vector<uint8_t>, varn_base::IoError> chunk_list_of(const WorkingFile& file);

// The hash of a file's content, as a write with default options would
// address it; nothing is stored. With an expected address (its hash not
// zero) and no expected size or the file's size, a file above one fragment
// is first checked against that address's stored list; when every span
// matches the expected hash is the answer.
//
// Failures ("hashing file" is the caller's): "permit failed", "failed to
// query file metadata: {path}", "read file: {path}" (up to 256 KiB), "open
// file: {path}" after 11 attempts paced by the file backoff, and read
// failures of a larger file ("read file: {path}").
varn_base::Task<std::expected<varn_base::Hash, FragmentError>> hash_file(
    Store store, Partition partition, std::filesystem::path path, std::optional<varn_base::Address> expected_address,
    std::optional<uint64_t> expected_size, concurrency::PermitPools* pools = nullptr);

// Whether the file at `path` holds exactly `size` bytes equal to the content
// stored under `address`. Every failure (the address not stored, a list that
// breaks the rules, a file that cannot be read) answers false. Stored
// fragments are fetched one at a time and compared with the file piece by
// piece, so memory stays at one fragment whatever the size.
varn_base::Task<bool> file_matches_stored_content(Store store, Partition partition, varn_base::Address address,
                                                  std::filesystem::path path, uint64_t size);

}  // namespace varn_storage::write
