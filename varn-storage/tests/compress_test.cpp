#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <atomic>
#include <random>

#include "varn_base/panic.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/compress_pool.hpp"
#include "varn_storage/decode.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::compress;
using varn_base::Bytes;
using varn_base::Task;
using varn_error_set::Kind;
using varn_testing::TestRuntime;

namespace {

std::vector<uint8_t> text_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("the quick brown fox "[i % 20]);
    return out;
}
std::vector<uint8_t> noise(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}
Fragment raw(uint64_t n, uint32_t flags = 0) { return Fragment{flags, static_cast<uint32_t>(n), n}; }
std::vector<uint8_t> with_capacity(uint64_t n) {
    std::vector<uint8_t> v;
    v.reserve(n);
    return v;
}
std::expected<FragmentData, CompressionError> squeeze(const std::vector<uint8_t>& data, uint32_t alg,
                                                       Fragment f = {}, const Codecs& c = Codecs::system()) {
    if (f == Fragment{}) f = raw(data.size());
    return compress_fragment(f, data, alg, with_capacity(bound(f.size_payload, alg)), c);
}

// A codec that claims to have produced exactly `g_claim` bytes.
size_t g_claim = 0;
std::expected<size_t, CodecFailure> claiming(std::span<const uint8_t>, std::span<uint8_t>, int) { return g_claim; }
std::expected<size_t, CodecFailure> no_context(std::span<const uint8_t>, std::span<uint8_t>, int) {
    return std::unexpected(CodecFailure::NoContext);
}
std::expected<size_t, CodecFailure> panicking(std::span<const uint8_t>, std::span<uint8_t>, int) {
    varn_base::panic("codec blew up");
}

}  // namespace

TEST(CompressionLevel, ParsesOnlyPlainNumbersFromOneTo22) {
    const std::pair<const char*, int> cases[] = {{"19", 19}, {"+3", 3},  {"22", 22}, {"23", 6}, {"0", 6},
                                                 {"-1", 6},  {" 5", 6},  {"5 ", 6},  {"abc", 6}, {"", 6},
                                                 {"+", 6},   {"99999999999", 6}};
    for (auto [text, level] : cases)
        EXPECT_EQ(compression_level_from(varn_testing::env_of({{"VARN_COMPRESSION_LEVEL", text}})), level) << text;
    EXPECT_EQ(compression_level_from(varn_testing::env_of({})), 6);
}

TEST(Bound, PerAlgorithm) {
    EXPECT_EQ(bound(1000, kAlgorithmNone), 0u);
    EXPECT_EQ(bound(1000, kAlgorithmPellam), 0u);
    EXPECT_EQ(bound(1000, kAlgorithmLz4), 1019u);
    EXPECT_EQ(bound(0, kAlgorithmZstd), 64u);
    EXPECT_EQ(bound(262144, kAlgorithmZstdAlt), ZSTD_compressBound(262144));
}

TEST(Codec, RoundTripsBothAlgorithms) {
    auto data = text_bytes(100'000);
    for (uint32_t alg : {kAlgorithmZstd, kAlgorithmLz4, kAlgorithmZstdAlt}) {
        auto c = squeeze(data, alg, raw(data.size(), FRAGMENT_FLAG_HISTORY_CACHE | FRAGMENT_FLAG_REVISION_DATA));
        ASSERT_TRUE(c.has_value()) << alg << c.error().to_string();
        EXPECT_EQ(c->fragment.flags & 0xFF, alg == kAlgorithmLz4 ? FRAGMENT_FLAG_LZ4 : FRAGMENT_FLAG_ZSTD);
        EXPECT_EQ(c->fragment.size_payload, c->payload.size());
        EXPECT_LT(c->payload.size(), data.size() * 95 / 100);
        auto d = decompress_new(c->fragment, c->payload.span());
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->payload.to_vector(), data);
        EXPECT_EQ(d->fragment, raw(data.size(), 0x30000));
        EXPECT_EQ(verify_fragment_hash(c->fragment, c->payload.span()).value(), varn_base::Hash::of(data));
    }
}

TEST(Codec, ZstdWritesOneStandardFrameAndLz4ARawBlock) {
    auto data = text_bytes(50'000);
    auto z = squeeze(data, kAlgorithmZstd).value();
    EXPECT_EQ(ZSTD_findFrameCompressedSize(z.payload.data(), z.payload.size()), z.payload.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(z.payload.data(), z.payload.size()), data.size());
    // A raw LZ4 block: the block decoder reads it whole, with no frame header.
    auto l = squeeze(data, kAlgorithmLz4).value();
    std::vector<char> out(data.size());
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(l.payload.data()), out.data(),
                                  static_cast<int>(l.payload.size()), static_cast<int>(out.size())),
              static_cast<int>(data.size()));
}

TEST(Codec, KeepsACompressedFormOnlyBelowNinetyFivePercent) {
    Codecs steered{claiming, claiming};
    const std::tuple<size_t, size_t, bool> cases[] = {
        {1000, 949, true}, {1000, 950, false}, {20, 18, true}, {20, 19, false},
        {10, 8, true},     {10, 9, false},     {1, 0, false},
    };
    for (auto [size, claim, kept] : cases) {
        g_claim = claim;
        auto r = squeeze(noise(size), kAlgorithmZstd, {}, steered);
        EXPECT_EQ(r.has_value(), kept) << size << " -> " << claim;
        if (!kept) {
            EXPECT_EQ(r.error().to_string(), "compression was inefficient");
        } else {
            EXPECT_EQ(r->fragment.size_payload, claim);
        }
    }
    EXPECT_FALSE(squeeze(noise(4096), kAlgorithmZstd).has_value());  // incompressible for real
}

TEST(Codec, CompressionRefusals) {
    auto data = text_bytes(1000);
    struct Case {
        const char* name;
        Fragment fragment;
        uint32_t alg;
        size_t payload;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"oversized", raw(262'145), kAlgorithmZstd, 1000, Kind::Internal, "fragment has invalid sizes"},
        {"list", raw(1000, FRAGMENT_FLAG_LIST), kAlgorithmZstd, 1000, Kind::Internal,
         "fragment incompatible with compression"},
        {"compressed", raw(1000, FRAGMENT_FLAG_ZSTD), kAlgorithmZstd, 1000, Kind::Internal,
         "fragment incompatible with compression"},
        {"sizes differ", Fragment{0, 999, 1000}, kAlgorithmZstd, 1000, Kind::Internal,
         "fragment incompatible with compression"},
        {"short payload", raw(1000), kAlgorithmZstd, 999, Kind::Internal, "fragment has invalid sizes"},
        {"disabled", raw(1000), kAlgorithmNone, 1000, Kind::Internal, "fragment compression disabled"},
        {"pellam", raw(1000), kAlgorithmPellam, 1000, Kind::NotSupported,
         "Operation not supported: Pellam compression requested but this client was built without Pellam support"},
    };
    for (const auto& c : cases) {
        auto r = compress_fragment(c.fragment, std::span(data).first(c.payload), c.alg, with_capacity(2000));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    EXPECT_TRUE(squeeze(data, kAlgorithmZstd, raw(1000, FRAGMENT_FLAG_HISTORY_CACHE)).has_value());
    Codecs broken{no_context, no_context};
    EXPECT_EQ(squeeze(data, kAlgorithmZstd, {}, broken).error().to_string(), "failed to allocate zstd context");
}

TEST(Codec, DecompressionRefusalsAndFlagPrecedence) {
    auto data = text_bytes(5000);
    auto z = squeeze(data, kAlgorithmZstd).value();
    auto l = squeeze(data, kAlgorithmLz4).value();
    auto flags = [](const FragmentData& d, uint32_t f) { return Fragment{f, d.fragment.size_payload, 5000}; };
    struct Case {
        const char* name;
        Fragment fragment;
        Bytes payload;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"pellam", flags(z, 0x4), z.payload, Kind::NotSupported,
         "Operation not supported: encountered an Pellam compressed fragment but this client was built without "
         "Pellam support"},
        {"pellam before zstd", flags(z, 0xC), z.payload, Kind::NotSupported,
         "Operation not supported: encountered an Pellam compressed fragment but this client was built without "
         "Pellam support"},
        {"unknown", flags(z, 0x10), z.payload, Kind::NotSupported,
         "Operation not supported: encountered a fragment with an unknown compression algorithm; update the client"},
        {"zstd one short", Fragment{0x8, z.fragment.size_payload, 4999}, z.payload, Kind::Internal,
         "invalid compressed data"},
        {"zstd one long", Fragment{0x8, z.fragment.size_payload, 5001}, z.payload, Kind::Internal,
         "invalid compressed data"},
        {"lz4 wrong size", Fragment{0x2, l.fragment.size_payload, 4999}, l.payload, Kind::Internal,
         "invalid compressed data"},
        {"oversized", Fragment{0x8, z.fragment.size_payload, 262'145}, z.payload, Kind::Internal,
         "fragment has invalid sizes"},
        {"short payload", Fragment{0x8, z.fragment.size_payload + 1, 5000}, z.payload, Kind::Internal,
         "fragment has invalid sizes"},
    };
    for (const auto& c : cases) {
        auto r = decompress_new(c.fragment, c.payload.span());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    // LZ4 wins over zstd; the flags that survive decompression.
    auto both = decompress_new(flags(l, 0x0A), l.payload.span());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(decompress_new(flags(z, 0x30009), z.payload.span())->fragment.flags, 0x30001u);
    EXPECT_EQ(decompress_new(flags(z, 0x400308), z.payload.span())->fragment.flags, 0x300u);
    EXPECT_EQ(decompress_new(flags(z, 0x18), z.payload.span())->fragment.flags, 0u);
}

TEST(Codec, ContentHashChecks) {
    auto data = text_bytes(3000);
    EXPECT_EQ(verify_fragment_hash(raw(3000, FRAGMENT_FLAG_LIST), data).value(), varn_base::Hash::of(data));
    EXPECT_EQ(verify_fragment_hash(raw(2999), data).error().to_string(), "Invalid payload size for fragment hash");
}

// ------------------------------------------------------------- on the pool

namespace {
struct Counted {
    std::shared_ptr<std::atomic<int>> jobs = std::make_shared<std::atomic<int>>(0);
    fragment_engine::JobSubmitter submitter() const {
        auto n = jobs;
        return [n](std::move_only_function<void()> job) {
            ++*n;
            job();  // runs at once on the submitting thread
        };
    }
};

Task<CodecResult> compress_counted(Fragment f, Bytes p, fragment_engine::JobSubmitter s, const Codecs* c) {
    co_return co_await pool::compress_on_pool_with(f, std::move(p), kAlgorithmZstd, std::move(s), c);
}
Task<CodecResult> decompress_counted(Fragment f, Bytes p, fragment_engine::JobSubmitter s) {
    co_return co_await pool::decompress_on_pool_with(f, std::move(p), std::move(s));
}
Task<CodecResult> compress_real(Fragment f, Bytes p) { co_return co_await pool::compress_on_pool(f, std::move(p), 0); }
Task<CodecResult> decompress_real(Fragment f, Bytes p) { co_return co_await pool::decompress_on_pool(f, std::move(p)); }
}  // namespace

TEST(CompressPool, SmallInputsStayInlineLargerOnesBecomeJobs) {
    TestRuntime t;
    Counted counted;
    for (size_t n : {size_t{4095}, size_t{4096}}) {
        auto r = t.run(compress_counted(raw(n), Bytes::from_vector(text_bytes(n)), counted.submitter(),
                                        &Codecs::system()))
                     .value();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*counted.jobs, n == 4095 ? 0 : 1);
        EXPECT_EQ(decompress_new(r->fragment, r->payload.span())->payload.to_vector(), text_bytes(n));
    }
    *counted.jobs = 0;
    for (size_t n : {size_t{32'767}, size_t{32'768}}) {
        auto c = squeeze(text_bytes(n), kAlgorithmZstd).value();
        auto d = t.run(decompress_counted(c.fragment, c.payload, counted.submitter())).value();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->payload.to_vector(), text_bytes(n));
        EXPECT_EQ(*counted.jobs, n == 32'767 ? 0 : 1);
    }
}

TEST(CompressPool, RealPoolGivesTheSameBytes) {
    TestRuntime t;
    auto data = text_bytes(200'000);
    auto c = t.run(compress_real(raw(data.size()), Bytes::copy_of(data))).value().value();
    EXPECT_EQ(c.payload.to_vector(), squeeze(data, kAlgorithmZstd).value().payload.to_vector());
    auto d = t.run(decompress_real(c.fragment, c.payload)).value().value();
    EXPECT_EQ(d.payload.to_vector(), data);
    EXPECT_EQ(t.run(decompress_real(Fragment{8, 10, 262'145}, c.payload)).value().error().to_string(),
              "fragment has invalid sizes");
}

TEST(CompressPool, AJobWithoutReplyIsAPoolFailure) {
    TestRuntime t;
    fragment_engine::JobSubmitter drop = [](std::move_only_function<void()>) {};
    auto payload = Bytes::from_vector(text_bytes(10'000));
    auto r = t.run(compress_counted(raw(10'000), payload, drop, &Codecs::system())).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "compression pool failure: channel closed");
    EXPECT_STREQ(r.error().trace().locations()[0].file, "varn-storage/src/compress/pool");
    EXPECT_EQ(r.error().trace().locations()[0].line, 186u);
    EXPECT_EQ(payload.use_count(), 1);

    auto c = squeeze(text_bytes(40'000), kAlgorithmZstd).value();
    auto d = t.run(decompress_counted(c.fragment, c.payload, drop)).value();
    EXPECT_EQ(d.error().trace().locations()[0].line, 153u);

    // A codec that panics on a pool thread ends its job without a reply.
    Codecs boom{panicking, panicking};
    Counted inline_pool;
    auto p = t.run(compress_counted(raw(10'000), payload, inline_pool.submitter(), &boom)).value();
    EXPECT_EQ(p.error().to_string(), "compression pool failure: channel closed");
}

// ------------------------------------------------------------- decode step

namespace {
Task<std::expected<FragmentData, FragmentError>> decode(varn_base::Address a, Fragment f, Bytes p, bool dec,
                                                       bool ver) {
    co_return co_await read::decode_fragment(a, f, std::move(p), dec, ver);
}
}  // namespace

TEST(DecodeFragment, SwitchesAndForms) {
    TestRuntime t;
    auto data = text_bytes(50'000);
    varn_base::Address addr{varn_base::Hash::of(data), {}};
    auto z = squeeze(data, kAlgorithmZstd).value();

    // Neither switch: untouched, even when impossible.
    Fragment nonsense{0x8, 1, 999'999};
    auto same = t.run(decode(addr, nonsense, z.payload, false, false)).value().value();
    EXPECT_EQ(same.fragment, nonsense);
    EXPECT_EQ(same.payload, z.payload);

    // Verify only: the stored (compressed) form comes back after the check.
    auto stored = t.run(decode(addr, z.fragment, z.payload, false, true)).value().value();
    EXPECT_EQ(stored.fragment, z.fragment);
    EXPECT_EQ(stored.payload, z.payload);

    // Decompress: the content and its raw header.
    auto content = t.run(decode(addr, z.fragment, z.payload, true, false)).value().value();
    EXPECT_EQ(content.payload.to_vector(), data);
    EXPECT_EQ(content.fragment, raw(data.size()));

    // A raw fragment is hashed as stored.
    auto altered = data;
    altered[0] ^= 1;
    auto bad = t.run(decode(addr, raw(altered.size()), Bytes::copy_of(altered), false, true)).value();
    EXPECT_EQ(bad.error().to_string(), "fragment hash mismatch, got " + varn_base::Hash::of(altered).fmt_hex());
    EXPECT_EQ(bad.error().trace().size(), 1u);
}

TEST(DecodeFragment, UnreadableAlgorithmsStayNotSupported) {
    TestRuntime t;
    auto data = text_bytes(1000);
    varn_base::Address addr{varn_base::Hash::of(data), {}};
    for (uint32_t flags : {0x4u, 0x10u}) {
        auto r = t.run(decode(addr, raw(1000, flags), Bytes::copy_of(data), true, true)).value();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::NotSupported) << flags;
        EXPECT_EQ(r.error().trace().locations().back().context_text(), "failed to decompress fragment");
    }
    auto corrupt = t.run(decode(addr, raw(1000, 0x8), Bytes::copy_of(data), true, false)).value();
    EXPECT_EQ(corrupt.error().to_string(), "failed to decompress fragment: invalid compressed data");
}
