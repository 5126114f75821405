// The working-file change check tier by tier against an in-memory immutable
// store and a counting mutable store: size, recorded time, hash (with the
// node's list as the expectation), byte comparison; unreadable files are
// reported; the recorded-time items.
#include "varn_revision/state/working_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "varn_revision/keys.hpp"
#include "varn_storage/write.hpp"
#include "varn_testing/counting_mutable_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_revision;
using namespace varn_revision::state;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
namespace kind = varn_error_set::kind;

namespace {

using MemoryStore = varn_testing::CountingMutableStore;

using varn_testing::random_bytes;

struct WorkingFileTest : ::testing::Test {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    std::shared_ptr<MemoryStore> records = std::make_shared<MemoryStore>();
    std::shared_ptr<WorkingFileRepository> repo = make_repo();

    std::shared_ptr<WorkingFileRepository> make_repo() {
        immutable::ContentTarget content{varn_testing::memory_immutable_store(), {}, nullptr};
        content.partition[0] = 7;
        auto r = std::make_shared<WorkingFileRepository>(WorkingFileRepository{dir.path(), std::move(content)});
        r->mutable_store = MutableHandle(records);
        r->scope[0] = 9;
        r->instance[0] = 1;
        r->records_file_mtimes = true;
        return r;
    }

    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file node for content stored with the given fixed chunk size.
    node::Node stored_node(const std::vector<uint8_t>& bytes, uint64_t fixed = 0) {
        varn_storage::write::WriteOptions o;
        o.fixed_chunk_size = fixed;
        auto w = rt.run(varn_storage::write::write_buffer(o, repo->content.store, Bytes::copy_of(bytes),
                                                          repo->content.partition, {}, nullptr, nullptr, std::nullopt));
        EXPECT_TRUE(w && *w);
        node::Node n;
        n.flags = 1;
        n.size = bytes.size();
        n.address = (*w)->address;
        return n;
    }
    std::expected<FileCheck, EngineError> check(const node::Node& n, const std::string& name, uint64_t mtime,
                                                uint64_t size, bool skip = false) {
        auto r = rt.run(check_working_file(repo, n, util::RepoPath::from_str(name), mtime, size, skip));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    std::optional<uint64_t> recorded(const std::string& name) {
        return *rt.run(load_file_mtime(repo, util::RepoPath::from_str(name)));
    }
};

}  // namespace

TEST_F(WorkingFileTest, SizeAndRecordedTimeEndTheCheckWithoutReadingTheFile) {
    auto bytes = random_bytes(5000, 1);
    const node::Node n = stored_node(bytes);
    // "gone" does not exist: any read of it would fail the check.
    EXPECT_EQ(check(n, "gone", 100, 4999), (FileCheck{true, Hash{}}));
    EXPECT_EQ(records->loads, 0);

    rt.run(store_file_mtime(repo, util::RepoPath::from_str("gone"), 100));
    EXPECT_EQ(check(n, "gone", 100, 5000), (FileCheck{false, Hash{}}));
    // The record is keyed by the lower-cased path.
    EXPECT_EQ(check(n, "GONE", 100, 5000), (FileCheck{false, Hash{}}));
    // Skipping the record makes the check hash, and the missing file fails it.
    auto skipped = check(n, "gone", 100, 5000, true);
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().to_string().find("Failed to hash file"), std::string::npos)
        << skipped.error().to_string();
}

TEST_F(WorkingFileTest, TouchedFileIsHashedAndItsTimeRecorded) {
    for (size_t size : {size_t{5000}, size_t{900'000}}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        auto bytes = random_bytes(size, 2);
        put(name, bytes);
        const node::Node n = stored_node(bytes, 100'000);  // a layout chunking would not give
        EXPECT_EQ(check(n, name, 200, size), (FileCheck{false, n.address.hash}));
        EXPECT_EQ(recorded(name), 200u);
        const int loads = records->loads;
        EXPECT_EQ(check(n, name, 200, size), (FileCheck{false, Hash{}}));  // ends at the time test
        EXPECT_EQ(records->loads, loads + 1);
    }
}

TEST_F(WorkingFileTest, ChangedContentIsChangedWithItsNewHash) {
    auto bytes = random_bytes(900'000, 3);
    const node::Node n = stored_node(bytes);
    auto other = bytes;
    other[450'000] ^= 1;
    put("f", other);
    auto c = check(n, "f", 300, other.size());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->changed);
    EXPECT_FALSE(c->hash.is_zero());
    EXPECT_NE(c->hash, n.address.hash);
    EXPECT_EQ(recorded("f"), std::nullopt);

    // A node with no stored content: changed without comparing.
    node::Node empty_address = n;
    empty_address.address = Address{};
    put("g", bytes);
    auto z = check(empty_address, "g", 300, bytes.size());
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->changed);
    EXPECT_FALSE(z->hash.is_zero());
}

TEST_F(WorkingFileTest, SameBytesInAnotherLayoutAreUnchangedByComparison) {
    // 40-byte chunks: the list of lists has pieces that span less than one
    // fragment, which the hash step cannot tell from chunks, so the hashes
    // differ and the bytes decide.
    auto bytes = random_bytes(300'000, 4);
    put("f", bytes);
    const node::Node n = stored_node(bytes, 40);
    auto c = check(n, "f", 400, bytes.size());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->changed);
    EXPECT_NE(c->hash, n.address.hash);
    EXPECT_FALSE(c->hash.is_zero());
    EXPECT_EQ(recorded("f"), 400u);

    // The same layout with one byte changed is changed.
    auto other = bytes;
    other[299'999] ^= 1;
    put("g", other);
    auto d = check(n, "g", 400, bytes.size());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->changed);
}

TEST_F(WorkingFileTest, ZeroTimeNeverMatchesAMissingRecord) {
    auto bytes = random_bytes(5000, 5);
    const node::Node n = stored_node(bytes);
    auto other = bytes;
    other[0] ^= 1;
    put("f", other);
    // Without a record a file dated 0 is hashed, and found changed.
    auto c = check(n, "f", 0, bytes.size());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->changed);
    // A match at time 0 records nothing.
    put("g", bytes);
    auto d = check(n, "g", 0, bytes.size());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->changed);
    EXPECT_EQ(recorded("g"), std::nullopt);
}

TEST_F(WorkingFileTest, UnreadableFileIsReportedNotUnchanged) {
    std::filesystem::create_directory(dir.path() / "d");
    node::Node n;
    n.flags = 1;
    struct stat st {};  // a directory measures and opens, but cannot be read
    ASSERT_EQ(::stat((dir.path() / "d").c_str(), &st), 0);
    n.size = static_cast<uint64_t>(st.st_size);
    n.address = Address::from_hash(Hash::of(std::string_view("x")));
    auto c = check(n, "d", 500, n.size);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().to_string().find("Failed to hash file"), std::string::npos);

    auto no_tree = std::make_shared<WorkingFileRepository>(*repo);
    no_tree->working_tree.reset();
    auto r = rt.run(check_working_file(no_tree, n, util::RepoPath::from_str("d"), 500, n.size, false));
    ASSERT_TRUE(r && !*r);
    EXPECT_NE(r->error().to_string().find("repository context has no working-tree path"), std::string::npos);
}

TEST_F(WorkingFileTest, BrokenRecordStoreOnlyCostsAHash) {
    auto bytes = random_bytes(5000, 6);
    put("f", bytes);
    const node::Node n = stored_node(bytes);
    records->broken = true;
    EXPECT_EQ(check(n, "f", 600, bytes.size()), (FileCheck{false, n.address.hash}));
    EXPECT_EQ(check(n, "f", 600, bytes.size()), (FileCheck{false, n.address.hash}));
    EXPECT_EQ(records->stores, 2);

    // A repository that does not record times stores nothing.
    records->broken = false;
    auto quiet = std::make_shared<WorkingFileRepository>(*repo);
    quiet->records_file_mtimes = false;
    repo = quiet;
    EXPECT_EQ(check(n, "f", 600, bytes.size()), (FileCheck{false, n.address.hash}));
    EXPECT_EQ(records->stores, 2);
}

TEST(FileMtimeRecords, ValueLayoutAndBatchStore) {
    const MutableValue v = file_mtime_value(0x0102030405060708ull);
    MutableValue expected{};
    const uint8_t head[] = {8, 7, 6, 5, 4, 3, 2, 1};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(v, expected);

    varn_testing::TestRuntime rt;
    auto store = std::make_shared<MemoryStore>();
    MutablePartition scope{};
    std::array<uint8_t, 16> instance{};
    const Hash a = mutable_key::file_mtime_key(instance, "a"), b = mutable_key::file_mtime_key(instance, "b");
    rt.run(store_file_mtimes(MutableHandle(store), scope, {{a, 10}, {b, 20}}));
    EXPECT_EQ(store->items.at({scope, a, 0}), file_mtime_value(10));
    EXPECT_EQ(store->items.at({scope, b, 0}), file_mtime_value(20));
    store->broken = true;  // every store fails; all are still tried
    rt.run(store_file_mtimes(MutableHandle(store), scope, {{a, 30}, {b, 40}}));
    EXPECT_EQ(store->stores, 4);
}
