// The revision engine's content reads on the real read path: records, windows,
// the synchronous reader seam over multi-fragment content, metadata records
// and raw fragments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varn_revision/immutable/read.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::immutable;
using testing::HasSubstr;
using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
namespace local = varn_storage::local;

namespace {

ContentTarget memory_source() {
    ContentTarget t{varn_testing::memory_immutable_store(), {}, nullptr};
    t.partition[0] = 4;
    return t;
}

class ImmutableRead : public testing::Test {
protected:
    Address write(std::vector<uint8_t> bytes, AddressContext c = {}) {
        auto stored = rt.run(write_untracked({}, source, Bytes::from_vector(std::move(bytes)), c));
        EXPECT_TRUE(stored && *stored);
        return (*stored)->address;
    }
    template <class T>
    T run(Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    varn_testing::TestRuntime rt;
    ContentTarget source = memory_source();
};

std::vector<uint8_t> pattern(size_t n, uint8_t step) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * step) ^ (i >> 9));
    return v;
}

}  // namespace

TEST_F(ImmutableRead, FixedRecordsOfSixtyFourBytes) {
    const auto exact = pattern(64, 3);
    const Address raw = write(exact);
    const Address packed = write(std::vector<uint8_t>(64, 'a'));  // stored compressed
    const Address shorter = write(pattern(40, 5));
    const Address longer = write(pattern(100, 7));

    EXPECT_EQ(run(read_fixed<64>({}, source, raw))->at(63), exact[63]);
    auto p = run(read_fixed<64>({}, source, packed));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, (std::array<uint8_t, 64>{} = [] {
                  std::array<uint8_t, 64> a{};
                  a.fill('a');
                  return a;
              }()));
    auto zero = run(read_fixed<64>({}, source, Address{Hash{}, {}}));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, (std::array<uint8_t, 64>{}));

    auto s = run(read_fixed<64>({}, source, shorter));
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().debug_string(), HasSubstr("unexpected size: slice 64 vs range 40"));
    EXPECT_THAT(s.error().debug_string(), HasSubstr("reading immutable data"));
    auto l = run(read_fixed<64>({}, source, longer));
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().is<kind::Oversized>());
    EXPECT_THAT(l.error().to_string(), HasSubstr("fragment size_content 100 exceeds caller-supplied max 64"));
}

TEST_F(ImmutableRead, WindowsAndTheReaderSeamOverAList) {
    const auto content = pattern(1'200'000, 11);
    const Address a = write(content);
    auto window = run(read_content(Range{1000, 900'000}, {}, source, a));
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->to_vector(), std::vector<uint8_t>(content.begin() + 1000, content.begin() + 900'000));

    // The state code's reader runs outside the runtime's workers.
    auto reader = content_reader(source, {});
    auto whole = reader(a, content.size());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, content);
    auto limited = reader(a, content.size() - 1);
    ASSERT_FALSE(limited.has_value());
    EXPECT_TRUE(limited.error().is<kind::Oversized>());

    auto missing = run(read_content(std::nullopt, {}, source, Address{Hash::of(std::vector<uint8_t>{1}), {}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<kind::AddressNotFound>());
    EXPECT_THAT(missing.error().debug_string(), HasSubstr("reading immutable data"));
}

TEST_F(ImmutableRead, FilesAndRawFragments) {
    varn_testing::TempDir dir;
    const auto content = pattern(600'000, 13);
    const Address a = write(content);
    auto written = run(read_into_file({}, source, dir.path() / "f.dat", a));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "f.dat"), content.size());

    const Address small = write(std::vector<uint8_t>(5000, 'z'));
    auto loaded = run(load_raw_fragment(source, small, local::MatchFull));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(varn_storage::is_compressed(loaded->fragment));
    EXPECT_LT(loaded->payload.size(), 5000u);
    auto none = run(load_raw_fragment(source, Address{Hash::of(std::vector<uint8_t>{2}), {}}, local::MatchFull));
    ASSERT_FALSE(none.has_value());
    EXPECT_THAT(none.error().debug_string(), HasSubstr("loading raw fragment from store"));
}

TEST_F(ImmutableRead, MetadataRecordsReadBack) {
    std::vector<uint8_t> record(300'000, 5);
    const uint8_t header[8] = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), record.begin());
    auto stored = rt.run(metadata::write_metadata(record, source, WriteOptions{}));
    ASSERT_TRUE(stored && *stored);
    auto blob = run(metadata::read_metadata(source, {}, **stored));
    ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
    EXPECT_EQ(std::vector<uint8_t>(blob->bytes().begin(), blob->bytes().end()), record);
    auto empty = run(metadata::read_metadata(source, {}, Hash{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->bytes().empty());
}
