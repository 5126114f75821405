// The file hash call's body (events in order, the first failure ends it)
// and the file-system provider's file hash with a node's hints.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "varn_revision/file/hash.hpp"
#include "varn_revision/fs/os.hpp"
#include "varn_storage/write.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;

namespace {

using varn_testing::random_bytes;

struct FileHashTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    immutable::ContentTarget target{varn_testing::memory_immutable_store(), {}, nullptr};
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return (dir.path() / name).string();
    }
    Address store(const std::vector<uint8_t>& bytes, uint64_t fixed) {
        varn_storage::write::WriteOptions o;
        o.fixed_chunk_size = fixed;
        auto w = rt.run(varn_storage::write::write_buffer(o, target.store, Bytes::copy_of(bytes), target.partition, {},
                                                          nullptr, nullptr, std::nullopt));
        EXPECT_TRUE(w && *w);
        return (*w)->address;
    }
    Hash chunked(const std::vector<uint8_t>& bytes) {
        auto w = rt.run(varn_storage::fragment_engine::write_chunked(
            Bytes::copy_of(bytes), true, std::nullopt, target.store, target.partition, {}, {}, nullptr, nullptr));
        EXPECT_TRUE(w && *w);
        return (*w)->address.hash;
    }
    std::pair<std::expected<void, EngineError>, std::vector<varn::VarnFileHashEventData>> run(
        std::vector<std::string> paths) {
        std::vector<varn::VarnFileHashEventData> events;
        auto r = rt.run(file::hash(target, std::move(paths),
                                   [&](varn::VarnFileHashEventData&& e) { events.push_back(std::move(e)); }));
        EXPECT_TRUE(r.has_value());
        return {std::move(*r), std::move(events)};
    }
};

}  // namespace

TEST_F(FileHashTest, ReportsEachFileInOrder) {
    auto small = random_bytes(262'144, 1);
    const std::string empty = put("empty", {}), one = put("one", small);
    auto [ok, events] = run({empty, one, one});
    ASSERT_TRUE(ok);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (varn::VarnFileHashEventData{empty, 0, Hash{}}));
    EXPECT_EQ(events[1], (varn::VarnFileHashEventData{one, 262'144, Hash::of(std::span<const uint8_t>(small))}));
    EXPECT_EQ(events[2], events[1]);

    auto [none, no_events] = run({});
    EXPECT_TRUE(none);
    EXPECT_TRUE(no_events.empty());
}

TEST_F(FileHashTest, FirstFailureEndsTheCall) {
    const std::string file = put("f", random_bytes(10, 2));
    std::filesystem::create_directory(dir.path() / "d");
    std::filesystem::create_symlink(file, dir.path() / "link");
    const std::string missing = (dir.path() / "missing").string();
    struct Case {
        std::string bad;
        std::string text;
    };
    for (const Case& c : {Case{(dir.path() / "d").string(), "path is not a file"},
                          Case{(dir.path() / "link").string(), "path is not a file"},
                          Case{missing, "invalid arguments: path does not exist or is not accessible"}}) {
        SCOPED_TRACE(c.bad);
        auto [r, events] = run({file, c.bad, file});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(events.size(), 1u);  // the first file only
    }
}

TEST_F(FileHashTest, ProviderHashUsesTheNodeAsHints) {
    auto bytes = random_bytes(700'000, 3);
    put("f", bytes);
    put("e", {});
    const Address fixed = store(bytes, 100'000);  // another layout than chunking gives
    const Hash cdc = chunked(bytes);
    ASSERT_NE(fixed.hash, cdc);
    fs::os::OsFileSystem provider(dir.path());
    auto hash = [&](const char* path, std::optional<node::Node> n) {
        auto r = rt.run(provider.hash_file(target, util::RepoPath::from_str(path), n));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    };
    node::Node n;
    n.size = bytes.size();
    n.address = fixed;
    EXPECT_EQ(hash("f", n), fixed.hash);
    node::Node unknown_size = n;
    unknown_size.size = UINT64_MAX;  // no size hint; the address still applies
    EXPECT_EQ(hash("f", unknown_size), fixed.hash);
    node::Node other_size = n;
    other_size.size = 5;
    EXPECT_EQ(hash("f", other_size), cdc);
    EXPECT_EQ(hash("f", std::nullopt), cdc);
    node::Node zero = n;
    zero.address = Address{};
    EXPECT_EQ(hash("f", zero), cdc);
    EXPECT_EQ(hash("e", n), Hash{});
    // A file that cannot be hashed is a failure, not the empty content's hash.
    auto missing = hash("missing", n);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("hashing file"), std::string::npos) << missing.error().to_string();
}
