#pragma once
// The fragment codecs: compressing a raw leaf with zstd (one standard frame)
// or LZ4 (one raw block, no frame or size prefix), decompressing a fragment
// by its flag bits, and the content hash of a fragment whatever its
// compression. A compressed form is kept only when it is below 95 % of the
// input. Synchronous; the pool operations (compress_pool.hpp) move large
// inputs onto the compute pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn_base/dirs.hpp"
#include "varn_base/hash.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_storage::compress {

// The codecs' error set: NotSupported for fragments that this client can
// never read or write (they stay NotSupported wherever they travel), Internal
// for everything else.
using CompressionError = LocalStoreError;

// Algorithm ids of a store write (the compression mode).
inline constexpr uint32_t kAlgorithmZstd = 0;
inline constexpr uint32_t kAlgorithmNone = 1;
inline constexpr uint32_t kAlgorithmLz4 = 2;
inline constexpr uint32_t kAlgorithmPellam = 3;
inline constexpr uint32_t kAlgorithmZstdAlt = 4;

inline constexpr std::string_view kLogTarget = "varn_storage::compress";

// The zstd level: VARN_COMPRESSION_LEVEL when it is a decimal number (one
// optional sign, digits only) from 1 to 22, else 6.
int parse_compression_level(const std::optional<std::string>& text) noexcept;
int compression_level_from(const varn_base::EnvLookup& env);
// The process's level, read once from the environment.
int compression_level();

// Worst-case output size: LZ4's bound for algorithm 2, 0 for 1 and 3, zstd's
// bound otherwise.
uint64_t bound(uint64_t size, uint32_t algorithm) noexcept;

// The codecs' one-shot calls, replaceable so that tests can steer their
// results. A call returns the length written into `out`, or a failure.
enum class CodecFailure : uint8_t { Failed, NoContext };
struct Codecs {
    using Compress = std::expected<size_t, CodecFailure> (*)(std::span<const uint8_t> in, std::span<uint8_t> out,
                                                             int level);
    Compress lz4 = nullptr;
    Compress zstd = nullptr;
    static const Codecs& system() noexcept;
};

// Compresses a raw leaf (`payload` holds at least size_content bytes; the
// first size_payload are compressed) into `output`, whose capacity is the
// bound; an `output` without capacity makes the codec work in a per-thread
// scratch buffer and keep an exactly sized copy of the result. Checks, in order: size_content above 256 KiB, "fragment has invalid
// sizes"; a list, an already compressed fragment or differing sizes,
// "fragment incompatible with compression"; a short payload, "fragment has
// invalid sizes"; algorithm 1 "fragment compression disabled", 3 refused
// (NotSupported). A result not below floor(size_payload * 95 / 100) is
// "compression was inefficient".
std::expected<FragmentData, CompressionError> compress_fragment(const Fragment& fragment,
                                                                std::span<const uint8_t> payload, uint32_t algorithm,
                                                                std::vector<uint8_t>&& output,
                                                                const Codecs& codecs = Codecs::system());

// Decompresses by the first compression bit set (LZ4, the refused
// algorithm, zstd) into `output` (capacity at least size_content); the
// content must come out exactly size_content bytes long. The header that
// comes back has flags & 0x3F0301 and size_payload = size_content.
std::expected<FragmentData, CompressionError> decompress_fragment(const Fragment& fragment,
                                                                  std::span<const uint8_t> payload,
                                                                  std::vector<uint8_t>&& output);
// The same into a new buffer of exactly size_content bytes.
std::expected<FragmentData, CompressionError> decompress_new(const Fragment& fragment,
                                                             std::span<const uint8_t> payload);

// The BLAKE3 hash of the fragment's content, decompressing first when it is
// compressed.
std::expected<varn_base::Hash, CompressionError> verify_fragment_hash(const Fragment& fragment,
                                                                      std::span<const uint8_t> payload);

}  // namespace varn_storage::compress
