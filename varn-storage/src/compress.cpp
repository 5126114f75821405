#include "varn_storage/compress.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // the custom-allocator contexts
#include <lz4.h>
#include <zstd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "varn_base/allocator.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"

namespace varn_storage::compress {

namespace {

using varn_error_set::error;
namespace kind = varn_error_set::kind;

constexpr int kDefaultLevel = 6;

// zstd's memory comes from the engine's allocator: each block carries its
// total size in front so that it can be given back with its layout.
void* zstd_alloc(void*, size_t size) {
    if (size > std::numeric_limits<size_t>::max() - 8) return nullptr;
    auto* block = static_cast<uint8_t*>(varn_base::allocator::alloc(size + 8, 8));
    if (!block) return nullptr;
    uint64_t total = size + 8;
    std::memcpy(block, &total, sizeof total);
    return block + 8;
}
void zstd_free(void*, void* address) {
    if (!address) return;
    auto* block = static_cast<uint8_t*>(address) - 8;
    uint64_t total = 0;
    std::memcpy(&total, block, sizeof total);
    varn_base::allocator::dealloc(block, total, 8);
}
constexpr ZSTD_customMem kZstdMem{zstd_alloc, zstd_free, nullptr};

// Idle contexts kept for reuse, at most one per compute thread; a context
// belongs to one call at a time.
template <class Ctx>
class ContextCache {
public:
    using Create = Ctx* (*)(ZSTD_customMem);
    using Free = size_t (*)(Ctx*);
    ContextCache(Create create, Free free)
        : create_(create), free_(free), capacity_(std::max<uint64_t>(varn_base::runtime::compute_threads(), 1)) {}

    Ctx* take() {
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                Ctx* c = idle_.back();
                idle_.pop_back();
                return c;
            }
        }
        return create_(kZstdMem);
    }
    void give_back(Ctx* c) {
        {
            std::lock_guard lk(mu_);
            if (idle_.size() < capacity_) {
                idle_.push_back(c);
                return;
            }
        }
        free_(c);
    }

private:
    Create create_;
    Free free_;
    size_t capacity_;
    std::mutex mu_;
    std::vector<Ctx*> idle_;
};

ContextCache<ZSTD_CCtx>& compression_contexts() {
    static auto* cache = new ContextCache<ZSTD_CCtx>(ZSTD_createCCtx_advanced, ZSTD_freeCCtx);  // never freed
    return *cache;
}
ContextCache<ZSTD_DCtx>& decompression_contexts() {
    static auto* cache = new ContextCache<ZSTD_DCtx>(ZSTD_createDCtx_advanced, ZSTD_freeDCtx);
    return *cache;
}

std::expected<size_t, CodecFailure> lz4_compress(std::span<const uint8_t> in, std::span<uint8_t> out, int) {
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(in.size()), static_cast<int>(std::min<size_t>(out.size(), INT32_MAX)));
    if (n <= 0) return std::unexpected(CodecFailure::Failed);
    return static_cast<size_t>(n);
}

std::expected<size_t, CodecFailure> zstd_compress(std::span<const uint8_t> in, std::span<uint8_t> out, int level) {
    auto& cache = compression_contexts();
    ZSTD_CCtx* ctx = cache.take();
    if (!ctx) return std::unexpected(CodecFailure::NoContext);
    size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), in.data(), in.size(), level);
    cache.give_back(ctx);
    if (ZSTD_isError(n)) return std::unexpected(CodecFailure::Failed);
    return n;
}

CompressionError internal(std::string_view message) { return CompressionError::internal(message); }

}  // namespace

int parse_compression_level(const std::optional<std::string>& text) noexcept {
    if (!text || text->empty()) return kDefaultLevel;
    std::string_view s = *text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return kDefaultLevel;
    for (char c : s)
        if (c < '0' || c > '9') return kDefaultLevel;
    int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return kDefaultLevel;
    if (negative) value = -value;
    return value >= 1 && value <= 22 ? value : kDefaultLevel;
}

int compression_level_from(const varn_base::EnvLookup& env) { return parse_compression_level(env("VARN_COMPRESSION_LEVEL")); }

int compression_level() {
    static const int level = compression_level_from([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
    return level;
}

uint64_t bound(uint64_t size, uint32_t algorithm) noexcept {
    switch (algorithm) {
        case kAlgorithmNone:
        case kAlgorithmPellam: return 0;
        case kAlgorithmLz4: {
            if (size >= static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) + 1) return 0;
            return static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(size)));
        }
        default: return ZSTD_compressBound(size);
    }
}

const Codecs& Codecs::system() noexcept {
    static const Codecs codecs{lz4_compress, zstd_compress};
    return codecs;
}

std::expected<FragmentData, CompressionError> compress_fragment(const Fragment& fragment,
                                                                std::span<const uint8_t> payload, uint32_t algorithm,
                                                                std::vector<uint8_t>&& output, const Codecs& codecs) {
    std::vector<uint8_t> out = std::move(output);
    if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD) return std::unexpected(internal("fragment has invalid sizes"));
    if (!is_compressible(fragment) || fragment.size_payload != fragment.size_content)
        return std::unexpected(internal("fragment incompatible with compression"));
    if (payload.size() < fragment.size_content) return std::unexpected(internal("fragment has invalid sizes"));

    Codecs::Compress call = nullptr;
    uint32_t flag = 0;
    switch (algorithm) {
        case kAlgorithmNone: return std::unexpected(internal("fragment compression disabled"));
        case kAlgorithmPellam: {
            CompressionError e = error(
                kind::NotSupported{"Pellam compression requested but this client was built without Pellam support"});
            return std::unexpected(std::move(e));
        }
        case kAlgorithmLz4: call = codecs.lz4, flag = FRAGMENT_FLAG_LZ4; break;
        default: call = codecs.zstd, flag = FRAGMENT_FLAG_ZSTD; break;
    }
    const uint64_t limit = uint64_t{fragment.size_payload} * 95 / 100;
    const int level = flag == FRAGMENT_FLAG_ZSTD ? compression_level() : 0;
    const auto input = payload.first(fragment.size_payload);
    Fragment f{fragment.flags | flag, 0, fragment.size_content};
    if (out.capacity() > 0) {
        out.resize(out.capacity());
        auto n = call(input, out, level);
        if (!n && n.error() == CodecFailure::NoContext) return std::unexpected(internal("failed to allocate zstd context"));
        if (!n || *n >= limit) return std::unexpected(internal("compression was inefficient"));
        out.resize(*n);
        f.size_payload = static_cast<uint32_t>(*n);
        return FragmentData{f, varn_base::Bytes::from_vector(std::move(out))};
    }
    // No buffer given: work in this thread's scratch buffer, which stays
    // mapped and warm from one fragment to the next, and keep only the
    // compressed bytes. A fresh bound-sized buffer per fragment costs a page
    // fault per 4 KiB written, and would pin the whole bound for as long as
    // the compressed fragment lives.
    thread_local std::vector<uint8_t> scratch;
    const auto cap = static_cast<size_t>(bound(fragment.size_payload, algorithm));
    if (scratch.size() < cap) scratch.resize(cap);
    auto n = call(input, std::span(scratch).first(cap), level);
    if (!n && n.error() == CodecFailure::NoContext) return std::unexpected(internal("failed to allocate zstd context"));
    if (!n || *n >= limit) return std::unexpected(internal("compression was inefficient"));
    f.size_payload = static_cast<uint32_t>(*n);
    return FragmentData{f, varn_base::Bytes::from_vector(std::vector<uint8_t>(scratch.begin(), scratch.begin() + *n))};
}

std::expected<FragmentData, CompressionError> decompress_fragment(const Fragment& fragment,
                                                                  std::span<const uint8_t> payload,
                                                                  std::vector<uint8_t>&& output) {
    std::vector<uint8_t> out = std::move(output);
    if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD || payload.size() < fragment.size_payload ||
        out.capacity() < fragment.size_content)
        return std::unexpected(internal("fragment has invalid sizes"));
    const size_t want = static_cast<size_t>(fragment.size_content);
    out.resize(want);
    const auto* src = payload.data();
    if (fragment.flags & FRAGMENT_FLAG_LZ4) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(fragment.size_payload), static_cast<int>(want));
        if (n < 0 || static_cast<uint32_t>(n) != static_cast<uint32_t>(want)) {
            varn_base::log::write(varn_base::log::kDebug, kLogTarget, "LZ4 decompress failed: {}", n);
            return std::unexpected(internal("invalid compressed data"));
        }
    } else if (fragment.flags & FRAGMENT_FLAG_PELLAM) {
        CompressionError e = error(kind::NotSupported{
            "encountered an Pellam compressed fragment but this client was built without Pellam support"});
        return std::unexpected(std::move(e));
    } else if (fragment.flags & FRAGMENT_FLAG_ZSTD) {
        auto& cache = decompression_contexts();
        ZSTD_DCtx* ctx = cache.take();
        if (!ctx) return std::unexpected(internal("failed to allocate zstd context"));
        size_t n = ZSTD_decompressDCtx(ctx, out.data(), want, src, fragment.size_payload);
        cache.give_back(ctx);
        if (ZSTD_isError(n) || n != want) {
            varn_base::log::write(varn_base::log::kDebug, kLogTarget, "Zstd decompress failed: {}", uint64_t{n});
            return std::unexpected(internal("invalid compressed data"));
        }
    } else {
        CompressionError e =
            error(kind::NotSupported{"encountered a fragment with an unknown compression algorithm; update the client"});
        return std::unexpected(std::move(e));
    }
    Fragment f{fragment.flags & 0x3F0301u, static_cast<uint32_t>(want), fragment.size_content};
    return FragmentData{f, varn_base::Bytes::from_vector(std::move(out))};
}

std::expected<FragmentData, CompressionError> decompress_new(const Fragment& fragment,
                                                             std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    if (fragment.size_content <= FRAGMENT_SIZE_THRESHOLD) out.reserve(static_cast<size_t>(fragment.size_content));
    return decompress_fragment(fragment, payload, std::move(out));
}

std::expected<varn_base::Hash, CompressionError> verify_fragment_hash(const Fragment& fragment,
                                                                      std::span<const uint8_t> payload) {
    if (payload.size() != fragment.size_payload)
        return std::unexpected(internal("Invalid payload size for fragment hash"));
    if (!is_compressed(fragment)) return varn_base::Hash::of(payload);
    auto content = decompress_new(fragment, payload);
    if (!content) return std::unexpected(std::move(content.error()));
    if (content->payload.size() != fragment.size_content)
        return std::unexpected(internal("Invalid content size for fragment hash after decompression"));
    return varn_base::Hash::of(content->payload.span());
}

}  // namespace varn_storage::compress
