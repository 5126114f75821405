// The group layer with an entry kind other than the immutable store's: an
// 80-byte (partition, key, value) record sorted by key then partition, whose
// bucket is chosen by key byte 1.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>

#include "varn_storage/error.hpp"
#include "varn_storage/local/store_group.hpp"
#include "varn_testing/fixtures.hpp"

using namespace varn_storage::local;
namespace fs = std::filesystem;

namespace {

struct KeyEntry {
    std::array<uint8_t, 80> bytes{};
};

struct KeyTraits {
    using Entry = KeyEntry;
    using Error = varn_storage::MutableStoreError;
    struct Extra {};
    static constexpr size_t kEntryChunk = 8;
    static constexpr size_t kIndexChunk = 32;
    static constexpr uint32_t kCurrentFormat = 3;
    static uint8_t selector(const Entry& e) { return e.bytes[17]; }
    static int compare(const Entry& a, const Entry& b) {
        if (int c = std::memcmp(a.bytes.data() + 16, b.bytes.data() + 16, 32)) return c;
        return std::memcmp(a.bytes.data(), b.bytes.data(), 16);
    }
    static std::expected<BucketContents<KeyTraits>, Error> read_bucket(const fs::path& p) {
        BucketContents<KeyTraits> c;
        auto fd = varn_storage::fs_util::open_file(p, O_RDONLY);
        if (!fd) return c;
        uint8_t h[16];
        if (!varn_storage::fs_util::read_exact(fd->get(), h)) return c;
        uint32_t n;
        std::memcpy(&n, h + 8, 4);
        c.index = std::move(*varn_base::GrowVec<uint32_t, 32>::read_from(fd->get(), n));
        c.entries = std::move(*varn_base::GrowVec<KeyEntry, 8>::read_from(fd->get(), n));
        return c;
    }
    static std::expected<void, Error> write_bucket(const fs::path& p, const Bucket<KeyTraits>& b, uint32_t version,
                                                   bool durable) {
        std::vector<uint8_t> bytes(16, 0);
        uint32_t n = static_cast<uint32_t>(b.len());
        std::memcpy(bytes.data(), &version, 4);
        std::memcpy(bytes.data() + 8, &n, 4);
        for (uint32_t v : b.index) bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        for (const auto& e : b.entries) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
        fs::create_directories(p.parent_path());
        if (!varn_storage::fs_util::replace_file(p, bytes, durable)) return std::unexpected(Error::internal("write"));
        return {};
    }
    static std::expected<void, Error> before_commit(StoreGroup<KeyTraits>&, bool) { return {}; }
};

KeyEntry key_entry(int i) {
    KeyEntry e;
    e.bytes[16] = 3;  // group byte of the key
    e.bytes[17] = static_cast<uint8_t>(i * 37);
    e.bytes[18] = static_cast<uint8_t>(i);
    e.bytes[48] = static_cast<uint8_t>(i);
    return e;
}

}  // namespace

TEST(StoreGroupLayer, AnotherEntryKindFansOutCommitsAndReadsBack) {
    varn_testing::TempDir tmp;
    StoreGroup<KeyTraits> g(1, 0, 4, 3);
    auto& bucket = g.slot(0).bucket;
    bucket.loaded = true;
    for (int i = 0; i < 40; ++i) bucket.insert_at(bucket.lower_bound(key_entry(i)), key_entry(i));
    g.mark_dirty(0);
    ASSERT_TRUE(flush_group(g, tmp.path(), 3, true));
    EXPECT_EQ(g.level.load(), 32u);  // 40 entries over a limit of 4
    EXPECT_EQ(g.level_on_disk.load(), 32u);
    EXPECT_EQ(*fan_out::read_group_level(group_dir(tmp.path(), 3)), 32u);

    StoreGroup<KeyTraits> again(32, 32, 4, 3);
    size_t total = 0;
    for (uint32_t b = 0; b < 32; ++b) {
        auto& cell = again.slot(b);
        auto n = load_bucket(again, tmp.path(), 3, b, cell.bucket);
        ASSERT_TRUE(n);
        total += *n;
        for (size_t k = 0; k < cell.bucket.len(); ++k) {
            EXPECT_EQ(fan_out::bucket_for_selector(32, cell.bucket.at_sorted(k).bytes[17]), b);
            if (k) {
                EXPECT_LT(KeyTraits::compare(cell.bucket.at_sorted(k - 1), cell.bucket.at_sorted(k)), 0);
            }
        }
    }
    EXPECT_EQ(total, 40u);
}
