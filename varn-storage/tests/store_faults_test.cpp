// The local stores against failing disks and damaged or replaced files: a
// failed sync never lets a bucket point at the payloads it covered, files
// that are not regular files never hang an open, a pack file that lost its
// tail never hands out another payload's bytes, and a level file that its
// bucket files contradict gives way to them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/mutable_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

using namespace varn_storage::local;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
namespace fs = std::filesystem;

namespace {

Partition part(uint8_t b) {
    Partition p{};
    p[0] = b;
    return p;
}
std::vector<uint8_t> content(uint64_t i, size_t n = 300) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(i * 31 + k * 7 + (i >> 8));
    return v;
}
// Entry `i` of group `group` (byte 0 of the hash); the store keys by address.
Address addr_in(uint8_t group, uint64_t i) {
    Address a{Hash::of(std::string_view("fault-" + std::to_string(i))), {}};
    a.hash.bytes[0] = group;
    return a;
}
Fragment raw(const std::vector<uint8_t>& c) { return {0, static_cast<uint32_t>(c.size()), c.size()}; }

std::shared_ptr<LocalImmutableStore> open_at(const fs::path& root, uint64_t entry_limit = 1000) {
    ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    o.env = varn_testing::env_of({});
    o.bucket_entry_limit = entry_limit;
    auto s = LocalImmutableStore::open(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
}

struct Stored {
    Address a;
    std::vector<uint8_t> bytes;
};

std::vector<Stored> put_many(LocalImmutableStore& s, uint8_t group, uint64_t from, uint64_t n) {
    std::vector<Stored> out;
    for (uint64_t i = from; i < from + n; ++i) {
        auto c = content(i);
        Stored st{addr_in(group, i), c};
        EXPECT_TRUE(s.put(part(1), st.a, raw(c), Bytes::copy_of(c), false));
        out.push_back(std::move(st));
    }
    return out;
}

void expect_exact(LocalImmutableStore& s, const std::vector<Stored>& all) {
    for (const auto& st : all) {
        auto got = s.get(part(1), st.a, MatchFull);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->second.to_vector(), st.bytes);
    }
}

std::vector<fs::path> bucket_files(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().starts_with("index_")) out.push_back(it->path());
    return out;
}

// Runs `f` on a thread of its own; false when it has not returned after a
// generous while (the caller then unblocks it).
bool returns(std::function<void()> f) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread([f = std::move(f), done = std::move(done)]() mutable {
        f();
        done.set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace

// ---------------------------------------------------------------- failed syncs

TEST(FailedSync, AFlushWhosePackSyncFailsWritesNoBucketAndALaterFlushCompletes) {
    for (const char* step : {"pack_sync", "pack_dir_sync"}) {
        SCOPED_TRACE(step);
        varn_testing::TempDir tmp;
        auto s = open_at(tmp.path());
        std::vector<Stored> all;
        for (uint8_t g : {3, 9, 200}) {
            auto part_of_group = put_many(*s, g, g * 100, 20);
            all.insert(all.end(), part_of_group.begin(), part_of_group.end());
        }
        {
            varn_testing::FailingStep failing(step);
            auto r = s->flush(true);
            ASSERT_FALSE(r);
            EXPECT_GT(failing.failures(), 0u);
            EXPECT_NE(r.error().to_string().find("Input/output error"), std::string::npos) << r.error().to_string();
        }
        // Nothing on disk points at payloads that may not be there.
        EXPECT_TRUE(bucket_files(tmp.path()).empty());
        expect_exact(*s, all);
        // The disk recovers: the next durable flush writes everything.
        ASSERT_TRUE(s->flush(true));
        s.reset();
        s = open_at(tmp.path());
        expect_exact(*s, all);
    }
}

// ---------------------------------------------------------------- short pack files

TEST(ShortPackFile, NewPayloadsNeverLandUnderOldEntries) {
    // The tail of pack file 1 lost, or the whole file gone.
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "truncated");
        varn_testing::TempDir tmp;
        std::vector<Stored> old;
        {
            auto s = open_at(tmp.path());
            old = put_many(*s, 5, 0, 40);
            ASSERT_TRUE(s->flush(true));
        }
        const auto pack1 = group_dir(tmp.path() / "immutable", 5) / "pack" / "1";
        const auto full = fs::file_size(pack1);
        if (remove)
            fs::remove(pack1);
        else
            fs::resize_file(pack1, full / 2);
        std::vector<Stored> fresh;
        for (int reopen = 0; reopen < 2; ++reopen) {
            auto s = open_at(tmp.path());
            if (reopen == 0) {
                fresh = put_many(*s, 5, 1000, 40);
                ASSERT_TRUE(s->flush(true));
            }
            expect_exact(*s, fresh);
            size_t lost = 0;
            for (const auto& st : old) {
                auto got = s->get(part(1), st.a, MatchFull);
                if (got)
                    ASSERT_EQ(got->second.to_vector(), st.bytes) << "an old entry reads another payload";
                else
                    ++lost;
            }
            EXPECT_GT(lost, 0u);
            EXPECT_LT(lost, remove ? 41u : 40u);
        }
    }
}

// ---------------------------------------------------------------- replaced files

namespace {
enum class Replacement { Fifo, LinkToZero, Folder };

void replace_with(const fs::path& path, Replacement how) {
    fs::remove(path);
    switch (how) {
        case Replacement::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case Replacement::LinkToZero: fs::create_symlink("/dev/zero", path); break;
        case Replacement::Folder: fs::create_directory(path); break;
    }
}

// Lets an open blocked on a FIFO go on (only needed when it hangs).
void unblock(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}
}  // namespace

TEST(ReplacedFiles, StoreFilesThatAreNotRegularFilesNeverHangTheOpen) {
    struct Case {
        const char* name;
        Replacement how;
    };
    const Case cases[] = {{"fifo", Replacement::Fifo}, {"link", Replacement::LinkToZero}, {"folder", Replacement::Folder}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bucket file: read as damaged when its bucket is first used.
        {
            varn_testing::TempDir tmp;
            {
                auto s = open_at(tmp.path());
                put_many(*s, 4, 0, 10);
                ASSERT_TRUE(s->flush(true));
            }
            const auto file = index_path(tmp.path() / "immutable", 4, 0);
            ASSERT_TRUE(fs::exists(file));
            replace_with(file, c.how);
            bool lookup_done = false;
            const bool done = returns([&] {
                auto s = open_at(tmp.path());
                if (!s) return;
                auto q = s->query(part(1), addr_in(4, 0), MatchFull);
                lookup_done = true;
                // Reset to empty (the entries are lost, never read from the
                // replacement) or a clean error when it cannot be removed.
                if (q) {
                    EXPECT_EQ(*q, MatchNone);
                }
                if (c.how != Replacement::Folder) {
                    auto again = put_many(*s, 4, 0, 10);
                    EXPECT_TRUE(s->flush(true));
                    expect_exact(*s, again);
                }
            });
            if (!done) unblock(file);
            ASSERT_TRUE(done) << "bucket file open hung";
            EXPECT_TRUE(lookup_done);
        }
        // A level file: a clean error at open.
        {
            varn_testing::TempDir tmp;
            {
                auto s = open_at(tmp.path());
                put_many(*s, 4, 0, 10);
                ASSERT_TRUE(s->flush(true));
            }
            const auto file = fan_out::level_path(group_dir(tmp.path() / "immutable", 4));
            ASSERT_TRUE(fs::exists(file));
            replace_with(file, c.how);
            std::string error;
            const bool done = returns([&] {
                ImmutableStoreOptions o;
                o.root = tmp.path();
                o.delayed_write_back = false;
                o.env = varn_testing::env_of({});
                auto s = LocalImmutableStore::open(std::move(o));
                if (!s) error = s.error().to_string();
            });
            if (!done) unblock(file);
            ASSERT_TRUE(done) << "level file open hung";
            EXPECT_NE(error.find("Failed to read level marker for group"), std::string::npos) << error;
        }
        // The mutable store's version file: taken as unversioned.
        {
            varn_testing::TempDir tmp;
            {
                MutableStoreOptions o;
                o.root = tmp.path();
                ASSERT_TRUE(LocalMutableStore::open(std::move(o)));
            }
            const auto file = tmp.path() / "mutable" / "version";
            ASSERT_TRUE(fs::exists(fs::symlink_status(file)));
            replace_with(file, c.how);
            const bool done = returns([&] {
                MutableStoreOptions o;
                o.root = tmp.path();
                auto s = LocalMutableStore::open(std::move(o));
                // A folder cannot be replaced by the new stamp: a clean error.
                if (c.how != Replacement::Folder && !s) ADD_FAILURE() << s.error().to_string();
            });
            if (!done) unblock(file);
            ASSERT_TRUE(done) << "version file open hung";
        }
    }
}

// ---------------------------------------------------------------- level files

TEST(LevelFile, ALevelThatItsBucketFilesContradictGivesWayToThem) {
    for (uint32_t altered : {1u, 256u}) {
        SCOPED_TRACE(altered);
        varn_testing::TempDir tmp;
        std::vector<Stored> all;
        uint64_t level = 0;
        {
            auto s = open_at(tmp.path(), 8);
            all = put_many(*s, 6, 0, 200);
            ASSERT_TRUE(s->flush(true));
            level = s->group(6).level.load();
        }
        ASSERT_TRUE(level == 32 || level == 64) << level;
        const auto dir = group_dir(tmp.path() / "immutable", 6);
        ASSERT_TRUE(fan_out::write_level_file(fan_out::level_path(dir), altered, true));
        auto s = open_at(tmp.path(), 8);
        EXPECT_EQ(s->group(6).level.load(), level);
        expect_exact(*s, all);
        EXPECT_EQ(fan_out::read_group_level(dir).value(), std::optional<uint32_t>(static_cast<uint32_t>(level)));
    }
}

TEST(LevelFile, TheMutableStoreTakesTheLevelItsFilesShowToo) {
    varn_testing::TempDir tmp;
    MutableStoreOptions o;
    o.root = tmp.path();
    o.entry_limit = 4;
    std::vector<MutableKey> keys;
    {
        auto s = LocalMutableStore::open(o);
        ASSERT_TRUE(s);
        for (uint32_t i = 0; i < 120; ++i) {
            MutableKey k{};
            k[1] = static_cast<uint8_t>(i * 2);
            k[2] = 1;
            k[31] = static_cast<uint8_t>(i);
            MutableValue v{};
            v[0] = static_cast<uint8_t>(i + 1);
            ASSERT_TRUE((*s)->store(MutablePartition{}, k, 1, v));
            keys.push_back(k);
        }
        ASSERT_TRUE((*s)->flush(true));
    }
    const auto dir = group_dir(tmp.path() / "mutable", 0);
    const auto level = fan_out::read_group_level(dir).value();
    ASSERT_TRUE(level && *level > 1);
    ASSERT_TRUE(fan_out::write_level_file(fan_out::level_path(dir), *level == 256 ? 32 : 256, true));
    auto s = LocalMutableStore::open(o);
    ASSERT_TRUE(s);
    for (uint32_t i = 0; i < keys.size(); ++i) {
        auto v = (*s)->load(MutablePartition{}, keys[i], 1);
        ASSERT_TRUE(v) << v.error().to_string();
        ASSERT_EQ((*v)[0], i + 1) << i;
    }
}
