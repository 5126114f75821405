// Dependency blobs: the parse of well-formed blobs, every refusal with its
// message, and the lookup through a file's metadata record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varn_revision/dependency.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::dependency;
using testing::HasSubstr;

namespace {

struct Blob {
    std::vector<uint8_t> bytes;
    Blob& u16(uint16_t v) { return raw(&v, 2); }
    Blob& u32(uint32_t v) { return raw(&v, 4); }
    Blob& text(std::string_view t, bool pad = true) {
        u16(static_cast<uint16_t>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        if (pad && t.size() % 2) bytes.push_back(0xAB);
        return *this;
    }
    Blob& raw(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
};

Blob header(uint32_t count, uint32_t magic = kBlobMagic, uint32_t version = 1) {
    Blob b;
    return b.u32(magic).u32(version).u32(count).u32(0xFFFFFFFF);
}

}  // namespace

TEST(DependencyBlob, ParsesEntriesAndTags) {
    auto b = header(2).u32(7).u16(3).u16(0).text("abc").text("").text("de");
    b.u32(9).u16(0).u16(0);
    b.bytes.push_back(0x00);  // trailing bytes are ignored
    auto parsed = parse_blob(b.bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, (std::vector<DependencyEntry>{{7, {"abc", "", "de"}}, {9, {}}}));
    auto empty = parse_blob(header(0).bytes);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(DependencyBlob, RefusesMalformedBlobs) {
    struct Case {
        std::vector<uint8_t> blob;
        const char* message;
    };
    std::vector<uint8_t> swapped = header(0).bytes;
    std::swap(swapped[0], swapped[3]);
    std::swap(swapped[1], swapped[2]);
    const Case cases[] = {
        {std::vector<uint8_t>(15, 0), "dependency blob too short"},
        {swapped, "dependency blob bad magic"},
        {header(0, kBlobMagic, 2).bytes, "dependency blob unsupported version"},
        {header(2).u32(1).u16(0).u16(0).bytes, "dependency blob entry_count exceeds what buffer can hold"},
        {header(2).u32(1).u16(1).u16(0).text("abcd").u16(0).bytes, "dependency blob truncated entry"},
        {header(1).u32(1).u16(2).u16(0).text("ab").bytes, "dependency blob truncated tag"},
        {header(1).u32(1).u16(3).u16(0).u16(0).u16(0).bytes, "dependency blob tag_count exceeds remaining buffer"},
        {header(1).u32(1).u16(1).u16(0).u16(5).u16(0).bytes, "dependency blob truncated tag data"},
        {header(1).u32(1).u16(1).u16(0).text("abc", false).bytes, "dependency blob truncated tag padding"},
        {header(1).u32(1).u16(1).u16(0).u16(2).raw("\xC3\x28", 2).bytes, "dependency blob invalid UTF-8 in tag"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        auto parsed = parse_blob(k.blob);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().is<kind::Internal>());
        EXPECT_THAT(parsed.error().to_string(), HasSubstr(k.message));
    }
    // A count far beyond the blob is refused before anything is reserved.
    EXPECT_FALSE(parse_blob(header(0xFFFFFFFF).bytes).has_value());
}

TEST(DependencyBlob, FoundThroughFileMetadata) {
    varn_testing::TestRuntime rt;
    immutable::ContentTarget source{varn_testing::memory_immutable_store(), {}, nullptr};

    const auto blob = header(1).u32(42).u16(1).u16(0).text("tex").bytes;
    const std::vector<DependencyEntry> want{{42, {"tex"}}};
    auto stored = rt.run(immutable::write_untracked({}, source, varn_base::Bytes::copy_of(blob), {}));
    ASSERT_TRUE(stored && *stored);

    MetadataBlob by_address, inline_raw, wrong_type, none;
    by_address.set_address("dependencies", (*stored)->address);
    inline_raw.set("dependencies", blob, MetadataType::Raw);
    wrong_type.set_u64("dependencies", 5);
    none.set_u64("other", 1);

    auto run = [&](const MetadataBlob& m) {
        auto r = rt.run(read_dependencies(source, {}, std::vector<uint8_t>(m.bytes().begin(), m.bytes().end())));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    };
    auto a = run(by_address);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(*a, want);
    auto r = run(inline_raw);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, want);
    auto w = run(wrong_type);
    ASSERT_FALSE(w.has_value());
    EXPECT_THAT(w.error().to_string(), HasSubstr("unexpected metadata type for dependency key"));
    auto n = run(none);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(n->empty());
}
