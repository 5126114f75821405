#include "varn_storage/compress_pool.hpp"

#include <exception>

#include "varn_base/panic.hpp"

namespace varn_storage::compress {

namespace {
namespace oneshot = varn_base::sync::oneshot;
using varn_base::Bytes;
using varn_base::Task;

// Where a job that never replied is reported; users see these sites.
constexpr varn_error_set::Site kDecompressReplySite{"varn-storage/src/compress/pool", 153, 1};
constexpr varn_error_set::Site kCompressReplySite{"varn-storage/src/compress/pool", 186, 1};

struct ChannelClosed {
    std::string to_string() const { return "channel closed"; }
};

CompressionError pool_failure(varn_error_set::Site site) {
    return CompressionError(varn_error_set::TracedInternal::from_foreign(ChannelClosed{}, "compression pool failure", site));
}

std::span<const uint8_t> first(const Bytes& payload, uint64_t n) {
    return payload.span().first(std::min<uint64_t>(payload.size(), n));
}

CodecResult run_codec(CompressJob& job) {
    return compress_fragment(job.fragment, first(job.payload, job.fragment.size_payload), job.algorithm,
                             std::move(job.output), *job.codecs);
}
CodecResult run_codec(DecompressJob& job) {
    return decompress_fragment(job.fragment, job.payload.span(), std::move(job.output));
}
}  // namespace

void pool_submit(CompressionJob job, const fragment_engine::JobSubmitter& submit) {
    submit([job = std::move(job)]() mutable { pool::run_job(std::move(job)); });
}

namespace pool {

void run_job(CompressionJob job) {
    std::visit(
        [](auto& j) {
            std::optional<CodecResult> result;
            try {
                result.emplace(run_codec(j));
            } catch (const varn_base::Panic&) {
            } catch (const std::exception&) {
            }
            if (result) (void)std::move(j.reply).send(std::move(*result));
            j.payload = Bytes();
        },
        job);
}

Task<CodecResult> compress_on_pool(Fragment fragment, Bytes payload, uint32_t algorithm) {
    return compress_on_pool_with(fragment, std::move(payload), algorithm, fragment_engine::compute_pool_submitter(),
                                 &Codecs::system());
}

Task<CodecResult> decompress_on_pool(Fragment fragment, Bytes payload) {
    return decompress_on_pool_with(fragment, std::move(payload), fragment_engine::compute_pool_submitter());
}

Task<CodecResult> compress_on_pool_with(Fragment fragment, Bytes payload, uint32_t algorithm,
                                        fragment_engine::JobSubmitter submit, const Codecs* codecs) {
    std::vector<uint8_t> output;  // none: the codec's per-thread scratch serves
    if (fragment.size_payload < kInlineCompressLimit) {
        co_return compress_fragment(fragment, first(payload, fragment.size_payload), algorithm, std::move(output),
                                    *codecs);
    }
    auto channel = oneshot::channel<CodecResult>();
    oneshot::Receiver<CodecResult>& reply = channel.second;
    pool_submit(CompressJob{algorithm, fragment, std::move(payload), std::move(output), std::move(channel.first), codecs},
                submit);
    auto got = co_await reply;
    if (!got) co_return std::unexpected(pool_failure(kCompressReplySite));
    co_return std::move(*got);
}

Task<CodecResult> decompress_on_pool_with(Fragment fragment, Bytes payload, fragment_engine::JobSubmitter submit) {
    if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD)
        co_return std::unexpected(CompressionError::internal("fragment has invalid sizes"));
    std::vector<uint8_t> output;
    output.reserve(static_cast<size_t>(fragment.size_content));
    if (fragment.size_content < kInlineDecompressLimit) {
        co_return decompress_fragment(fragment, payload.span(), std::move(output));
    }
    auto channel = oneshot::channel<CodecResult>();
    oneshot::Receiver<CodecResult>& reply = channel.second;
    pool_submit(DecompressJob{fragment, std::move(payload), std::move(output), std::move(channel.first)}, submit);
    auto got = co_await reply;
    if (!got) co_return std::unexpected(pool_failure(kDecompressReplySite));
    co_return std::move(*got);
}

}  // namespace pool
}  // namespace varn_storage::compress
