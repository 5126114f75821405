// Hashing working files against the write path's addresses, confirmation
// against an expected stored list (also nested, also with malformed lists
// built by hand), and the byte comparison with stored content.
#include "varn_storage/hash_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>

#include "varn_base/log.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/write.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::write;
using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;

namespace {

const Partition kPart{1};

using varn_testing::memory_immutable_store;
Store memory_store() { return memory_immutable_store(); }
std::vector<uint8_t> random_of(size_t n, uint32_t seed) { return varn_testing::random_bytes(n, seed); }

std::filesystem::path put_file(const std::filesystem::path& dir, const std::string& name,
                               const std::vector<uint8_t>& bytes) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

Task<std::expected<StoredFragment, FragmentError>> write_bytes(Store s, std::vector<uint8_t> bytes, uint64_t fixed,
                                                               bool hash_only) {
    WriteOptions o;
    o.fixed_chunk_size = fixed;
    if (bytes.size() <= FRAGMENT_SIZE_THRESHOLD || !hash_only)
        co_return co_await write_buffer(o, s, Bytes::from_vector(std::move(bytes)), kPart, AddressContext{}, nullptr,
                                        nullptr, std::nullopt);
    co_return co_await fragment_engine::write_chunked(Bytes::from_vector(std::move(bytes)), true, std::nullopt, s,
                                                      kPart, AddressContext{}, o, nullptr, nullptr);
}

// The address a write would give, computed without storing.
Hash write_hash(varn_testing::TestRuntime& rt, const std::vector<uint8_t>& bytes) {
    auto r = rt.run(write_bytes(memory_store(), bytes, 0, true));
    EXPECT_TRUE(r && *r);
    return (r && *r) ? (*r)->address.hash : Hash{};
}

// Stores content with the given fixed chunk size; its address.
Address store_bytes(varn_testing::TestRuntime& rt, const Store& s, const std::vector<uint8_t>& bytes, uint64_t fixed) {
    auto r = rt.run(write_bytes(s, bytes, fixed, false));
    EXPECT_TRUE(r && *r);
    return (r && *r) ? (*r)->address : Address{};
}

std::expected<Hash, FragmentError> hash_of(varn_testing::TestRuntime& rt, const Store& s,
                                           const std::filesystem::path& p, std::optional<Address> expected = {},
                                           std::optional<uint64_t> size = {}) {
    auto r = rt.run(hash_file(s, kPart, p, expected, size));
    EXPECT_TRUE(r.has_value());
    if (!r) return std::unexpected(FragmentError::internal("join failed"));
    return std::move(*r);
}

// Puts a hand-made list fragment into the store; its address.
Address put_list(const Store& s, const std::vector<FragmentListEntry>& entries, uint64_t covered) {
    auto payload = encode_list(entries);
    const Address a{Hash::of(std::span<const uint8_t>(payload)), {}};
    const Fragment f{FRAGMENT_FLAG_LIST, static_cast<uint32_t>(payload.size()), covered};
    EXPECT_TRUE(s.store()->put(kPart, a, f, Bytes::from_vector(std::move(payload)), false));
    return a;
}
Address put_leaf(const Store& s, std::span<const uint8_t> bytes) {
    const Address a{Hash::of(bytes), {}};
    const Fragment f{0, static_cast<uint32_t>(bytes.size()), bytes.size()};
    EXPECT_TRUE(s.store()->put(kPart, a, f, Bytes::copy_of(bytes), false));
    return a;
}

std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(uint32_t, const char* target, size_t tlen, const char* msg, size_t mlen) {
    std::lock_guard lk(g_log_mu);
    g_log.push_back(std::string(target, tlen) + ": " + std::string(msg, mlen));
}

}  // namespace

TEST(HashFile, MatchesTheWritePathAtEverySize) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    // Past 8 MiB the file is cut through more than one read window.
    for (size_t n : {size_t{0}, size_t{1}, size_t{262'144}, size_t{262'145}, size_t{3'000'000}, size_t{20'000'017}}) {
        SCOPED_TRACE(n);
        auto bytes = random_of(n, static_cast<uint32_t>(n));
        auto p = put_file(dir.path(), "f" + std::to_string(n), bytes);
        auto h = hash_of(rt, s, p);
        ASSERT_TRUE(h) << h.error().to_string();
        if (n == 0)
            EXPECT_TRUE(h->is_zero());
        else if (n <= 262'144)
            EXPECT_EQ(*h, Hash::of(std::span<const uint8_t>(bytes)));
        else
            EXPECT_EQ(*h, write_hash(rt, bytes));
    }
    EXPECT_EQ(s.store()->entry_count(), 0u);  // nothing stored
}

TEST(HashFile, ConfirmsAnExpectedListOfAnotherLayout) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    // 100-byte chunks: 10,000 entries, so a list of two lists whose spans
    // exceed one fragment and are followed as sub-lists.
    auto bytes = random_of(1'000'000, 7);
    const Address stored = store_bytes(rt, s, bytes, 100);
    const Hash cdc = write_hash(rt, bytes);
    ASSERT_NE(stored.hash, cdc);
    auto p = put_file(dir.path(), "f", bytes);
    const uint64_t entries_before = s.store()->entry_count();

    EXPECT_EQ(hash_of(rt, s, p, stored, bytes.size()), stored.hash);
    EXPECT_EQ(hash_of(rt, s, p, stored, std::nullopt), stored.hash);
    EXPECT_EQ(hash_of(rt, s, p, stored, bytes.size() + 1), cdc);  // another expected size: not tried
    EXPECT_EQ(hash_of(rt, s, p, Address{}, bytes.size()), cdc);
    EXPECT_EQ(hash_of(rt, memory_store(), p, stored, bytes.size()), cdc);  // list not in this store
    EXPECT_EQ(s.store()->entry_count(), entries_before);

    // One changed byte anywhere gives the new content's address.
    for (size_t at : {size_t{0}, size_t{655'299}, size_t{999'999}}) {
        auto changed = bytes;
        changed[at] ^= 1;
        auto q = put_file(dir.path(), "g", changed);
        EXPECT_EQ(hash_of(rt, s, q, stored, bytes.size()), write_hash(rt, changed)) << at;
    }
}

TEST(HashFile, MalformedExpectedListsFallBackToChunking) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    auto bytes = random_of(600'000, 3);
    auto p = put_file(dir.path(), "f", bytes);
    const Hash cdc = write_hash(rt, bytes);
    std::span<const uint8_t> all(bytes);
    const Address a = put_leaf(s, all.subspan(0, 200'000));
    const Address b = put_leaf(s, all.subspan(200'000, 200'000));
    const Address c = put_leaf(s, all.subspan(400'000, 200'000));

    // The well-formed list is confirmed: the cases below differ from it only
    // in the fault they show.
    const Address good = put_list(s, {{a.hash, 0}, {b.hash, 200'000}, {c.hash, 400'000}}, 600'000);
    EXPECT_EQ(hash_of(rt, s, p, good), good.hash);

    // Nested single-entry lists, one more level than allowed.
    Address deep = good;
    for (uint32_t i = 0; i < kMaxListDepth; ++i) deep = put_list(s, {{deep.hash, 0}}, 600'000);

    struct Case {
        const char* name;
        Address expected;
    };
    const Case cases[] = {
        {"offsets repeat", put_list(s, {{a.hash, 0}, {b.hash, 0}, {c.hash, 400'000}}, 600'000)},
        {"offsets fall", put_list(s, {{a.hash, 0}, {c.hash, 400'000}, {b.hash, 200'000}}, 600'000)},
        {"first offset not zero", put_list(s, {{b.hash, 200'000}, {c.hash, 400'000}}, 600'000)},
        {"offset past the end", put_list(s, {{a.hash, 0}, {b.hash, 700'000}}, 600'000)},
        {"span not a list", put_list(s, {{a.hash, 0}, {b.hash, 200'000}}, 600'000)},
        {"nested too deep", deep},
        {"not a list at all", a},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_of(rt, s, p, c.expected), cdc) << c.name;

    // The same entries stored as covering another size.
    Store other = memory_store();
    for (auto span : {all.subspan(0, 200'000), all.subspan(200'000, 200'000), all.subspan(400'000, 200'000)})
        put_leaf(other, span);
    const Address wrong_size = put_list(other, {{a.hash, 0}, {b.hash, 200'000}, {c.hash, 400'000}}, 600'001);
    EXPECT_EQ(hash_of(rt, other, p, wrong_size), cdc);

    // One level less than the limit is still followed.
    Address within = good;
    for (uint32_t i = 0; i + 1 < kMaxListDepth; ++i) within = put_list(s, {{within.hash, 0}}, 600'000);
    EXPECT_EQ(hash_of(rt, s, p, within), within.hash);
}

TEST(HashFile, SpanThatIsNotASubListIsLogged) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    auto bytes = random_of(600'000, 5);
    auto p = put_file(dir.path(), "f", bytes);
    std::span<const uint8_t> all(bytes);
    const Address a = put_leaf(s, all.subspan(0, 200'000));
    const Address b = put_leaf(s, all.subspan(200'000, 200'000));
    const Address list = put_list(s, {{a.hash, 0}, {b.hash, 200'000}}, 600'000);  // b spans 400,000
    {
        std::lock_guard lk(g_log_mu);
        g_log.clear();
    }
    varn_base::log::install(&capture, 4);
    auto h = hash_of(rt, s, p, list);
    varn_base::log::install(nullptr, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, write_hash(rt, bytes));
    std::lock_guard lk(g_log_mu);
    EXPECT_EQ(g_log, std::vector<std::string>{"varn_storage::write: Subfragment was not expected fragment list"});
}

TEST(HashFile, UnreadableFilesAreReportedNotHashed) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    auto missing = hash_of(rt, s, dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "failed to query file metadata: " + (dir.path() / "missing").string());
    // A directory measures and opens, but cannot be read.
    std::filesystem::create_directory(dir.path() / "d");
    auto d = hash_of(rt, s, dir.path() / "d");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().to_string().find("read file: " + (dir.path() / "d").string()), std::string::npos)
        << d.error().to_string();
}

TEST(HashFile, ComparesFilesWithStoredContent) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    Store s = memory_store();
    auto bytes = random_of(700'000, 11);
    const Address nested = store_bytes(rt, s, bytes, 100);  // list of lists
    const Address cdc = store_bytes(rt, s, bytes, 0);
    auto small = random_of(1000, 12);
    const Address single = store_bytes(rt, s, small, 0);
    auto p = put_file(dir.path(), "f", bytes);
    auto q = put_file(dir.path(), "small", small);
    auto changed = bytes;
    changed[699'999] ^= 0x80;
    auto r = put_file(dir.path(), "changed", changed);
    auto longer = bytes;
    longer.push_back(0);
    auto l = put_file(dir.path(), "longer", longer);

    auto matches = [&](const Address& a, const std::filesystem::path& path, uint64_t size) {
        auto m = rt.run(file_matches_stored_content(s, kPart, a, path, size));
        EXPECT_TRUE(m.has_value());
        return m && *m;
    };
    EXPECT_TRUE(matches(nested, p, bytes.size()));
    EXPECT_TRUE(matches(cdc, p, bytes.size()));
    EXPECT_TRUE(matches(single, q, small.size()));
    EXPECT_FALSE(matches(nested, r, bytes.size()));
    EXPECT_FALSE(matches(nested, l, longer.size()));  // stored content shorter than the file
    EXPECT_FALSE(matches(nested, l, bytes.size()));   // the file is not the size the caller measured
    EXPECT_FALSE(matches(single, p, bytes.size()));
    EXPECT_FALSE(matches(Address{}, p, bytes.size()));
    EXPECT_FALSE(matches(nested, dir.path() / "missing", bytes.size()));
    EXPECT_FALSE(rt.run(file_matches_stored_content(memory_store(), kPart, nested, p, bytes.size())).value());
}
