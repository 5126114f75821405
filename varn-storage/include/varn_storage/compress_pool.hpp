#pragma once
// Compression and decompression of fragments off the async threads: inputs
// above a small size become one job each on the compute pool, and the waiting
// task gets the codec's result through a one-shot channel without blocking a
// thread. Compression of payloads below 4096 bytes and decompression of
// contents below 32,768 bytes run inline on the calling task.
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/chunker.hpp"
#include "varn_storage/compress.hpp"

namespace varn_storage::compress {

inline constexpr uint64_t kInlineCompressLimit = 4096;     // size_payload below it: inline
inline constexpr uint64_t kInlineDecompressLimit = 32'768;  // size_content below it: inline

using CodecResult = std::expected<FragmentData, CompressionError>;

struct CompressJob {
    uint32_t algorithm = kAlgorithmZstd;
    Fragment fragment;
    varn_base::Bytes payload;
    std::vector<uint8_t> output;
    varn_base::sync::oneshot::Sender<CodecResult> reply;
    const Codecs* codecs = &Codecs::system();
};
struct DecompressJob {
    Fragment fragment;
    varn_base::Bytes payload;
    std::vector<uint8_t> output;
    varn_base::sync::oneshot::Sender<CodecResult> reply;
};
using CompressionJob = std::variant<CompressJob, DecompressJob>;

// Queues `job` on the compute pool and returns at once.
void pool_submit(CompressionJob job, const fragment_engine::JobSubmitter& submit =
                                         fragment_engine::compute_pool_submitter());

namespace pool {

// The body a pool thread runs for one job: the codec, then the reply
// (dropped when nobody waits), then the payload is let go. A codec that
// panics ends the job without a reply, which its waiter reports.
void run_job(CompressionJob job);

// compress_fragment on the first size_payload bytes of `payload`, inline or
// on the pool; "compression pool failure" when the job never replies.
varn_base::Task<CodecResult> compress_on_pool(Fragment fragment, varn_base::Bytes payload, uint32_t algorithm);
// decompress_fragment into a new buffer of size_content bytes, inline or on
// the pool; a size_content above 256 KiB is refused before anything is
// allocated.
varn_base::Task<CodecResult> decompress_on_pool(Fragment fragment, varn_base::Bytes payload);

// The same on a chosen pool (tests).
varn_base::Task<CodecResult> compress_on_pool_with(Fragment fragment, varn_base::Bytes payload, uint32_t algorithm,
                                                   fragment_engine::JobSubmitter submit, const Codecs* codecs);
varn_base::Task<CodecResult> decompress_on_pool_with(Fragment fragment, varn_base::Bytes payload,
                                                     fragment_engine::JobSubmitter submit);

}  // namespace pool
}  // namespace varn_storage::compress
