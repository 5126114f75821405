#pragma once
// Where content is cut into chunks before each chunk is stored as one
// fragment: fixed-size pieces, or content-defined cut points (FastCDC 2020
// with normalised chunking, level 1, two bytes per step; 32/64/256 KiB).
//
// Chunk boundaries decide the address of every content above 256 KiB, and
// addresses are shared with every other client: the parameters, the gear
// table and the cut rule below must never change.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"

namespace varn_storage::fragment_engine {

inline constexpr uint64_t CHUNK_MIN_SIZE = 32'768;
inline constexpr uint64_t CHUNK_AVG_SIZE = 65'536;
inline constexpr uint64_t CHUNK_MAX_SIZE = 262'144;

inline constexpr uint64_t CUT_MASK_STRICT = 0x0000D90703537000ull;
inline constexpr uint64_t CUT_MASK_LOOSE = 0x0000D90F03530000ull;
inline constexpr uint64_t CUT_MASK_STRICT_SHIFTED = CUT_MASK_STRICT << 1;
inline constexpr uint64_t CUT_MASK_LOOSE_SHIFTED = CUT_MASK_LOOSE << 1;

// Entry b: the first 8 bytes, big-endian, of the MD5 digest of 64 bytes all
// equal to b. The tests recompute it.
extern const std::array<uint64_t, 256> GEAR_TABLE;
// GEAR_TABLE shifted left by one bit.
extern const std::array<uint64_t, 256> GEAR_TABLE_SHIFTED;

// A half-open byte range [start, end) of the content.
struct ChunkRange {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Content-defined cutting over one buffer, chunk by chunk. A chunk's end
// depends only on its start and the bytes from there on.
class FastCdc {
public:
    explicit FastCdc(std::span<const uint8_t> data) noexcept : data_(data) {}
    // The next chunk, none at the end.
    std::optional<ChunkRange> next() noexcept;
    // The length of the chunk that starts at `start` (0 at the end).
    uint64_t cut(uint64_t start) const noexcept;

private:
    std::span<const uint8_t> data_;
    uint64_t pos_ = 0;
};

// Cutting a stream that arrives window by window: the lengths of the chunks
// that start at the window's first byte and follow each other, cut where
// the bytes that decide the cut are all in the window: while at least one
// maximum chunk (`fixed_chunk_size` when not 0, else 256 KiB) lies ahead, or
// to the window's end when the stream ends there. The rest of the window
// starts the next one. Cut window by window this way, a stream gets the
// same chunks as a whole buffer.
std::vector<uint64_t> stream_cuts(std::span<const uint8_t> window, uint64_t fixed_chunk_size, bool at_end);

// All content-defined ranges of `data`, in order; none for empty data.
std::vector<ChunkRange> cdc_ranges(std::span<const uint8_t> data);
// Pieces of `size` bytes (the last one shorter); none when `length` is 0.
std::vector<ChunkRange> fixed_ranges(uint64_t length, uint64_t size);

// The job that cuts one buffer on the compute pool: it holds a share of the
// buffer and the sending end of the reply channel. Running it sends the
// ranges (dropped when nobody waits any more) and then lets go of the buffer.
struct ChunkingJob {
    varn_base::Bytes content;
    varn_base::sync::oneshot::Sender<std::vector<ChunkRange>> reply;
};
void run_chunking_job(ChunkingJob job);

// Hands a job to a pool thread; the default is the process's compute pool.
using JobSubmitter = std::function<void(std::move_only_function<void()>)>;
const JobSubmitter& compute_pool_submitter();

// Chunk ranges of `content`: fixed pieces when `fixed_chunk_size` is not 0
// (computed at once; a size above 256 KiB is refused as Oversized, since no
// fragment could hold such a chunk), else content-defined cut points from one
// job on the compute pool. Fails with "chunker task failed" when the job
// ends without replying.
varn_base::Task<std::expected<std::vector<ChunkRange>, FragmentError>> chunk_ranges(varn_base::Bytes content,
                                                                                   uint64_t fixed_chunk_size);
varn_base::Task<std::expected<std::vector<ChunkRange>, FragmentError>> chunk_ranges_with(
    varn_base::Bytes content, uint64_t fixed_chunk_size, JobSubmitter submit);

}  // namespace varn_storage::fragment_engine
