// The local mutable store: operations, bucket files, open and flush.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "varn_base/log.hpp"
#include "varn_storage/local/mutable_store.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage::local;
using varn_storage::StorageError;
namespace fs = std::filesystem;
namespace kind = varn_error_set::kind;

namespace {

MutablePartition part(uint8_t b) {
    MutablePartition p{};
    p[0] = b;
    return p;
}
MutableKey key(uint8_t g, uint8_t sel, uint8_t tail) {
    MutableKey k{};
    k[0] = g;
    k[1] = sel;
    k[3] = tail;
    k[31] = static_cast<uint8_t>(tail * 7 + 1);
    return k;
}
MutableValue val(uint8_t b) {
    MutableValue v{};
    v[0] = b;
    v[31] = b;
    return v;
}
const MutableValue kZero{};

std::shared_ptr<LocalMutableStore> open_at(const std::optional<fs::path>& root, uint64_t entry_limit = 1000) {
    MutableStoreOptions o;
    o.root = root;
    o.entry_limit = entry_limit;
    auto s = LocalMutableStore::open(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Log lines of one test, captured from the host hook.
struct LogCapture {
    static inline std::mutex mu;
    static inline std::vector<std::pair<std::string, std::string>> lines;
    LogCapture() {
        std::lock_guard l(mu);
        lines.clear();
        varn_base::log::install(&on_log, 2);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    static void on_log(uint32_t, const char* t, size_t tn, const char* m, size_t mn) {
        std::lock_guard l(mu);
        lines.emplace_back(std::string(t, tn), std::string(m, mn));
    }
    bool has(std::string_view target, std::string_view text) {
        std::lock_guard l(mu);
        for (auto& [t, m] : lines)
            if (t == target && m == text) return true;
        return false;
    }
};

struct MutableOps : ::testing::TestWithParam<bool> {
    varn_testing::TempDir tmp;
    std::optional<fs::path> root() { return GetParam() ? std::optional<fs::path>(tmp.path()) : std::nullopt; }
};

}  // namespace

// ---------------------------------------------------------------- operations

TEST_P(MutableOps, StoreLoadAndZeroValues) {
    auto s = open_at(root());
    const auto p = part(1);
    const auto k = key(5, 9, 1);
    // A zero value for an absent record creates nothing.
    ASSERT_TRUE(s->store(p, k, 1, kZero));
    EXPECT_FALSE(s->group(5).any_dirty());
    auto missing = s->load(p, k, 1);
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<kind::AddressNotFound>());
    EXPECT_EQ(missing.error().to_string(), "Address not found: " + varn_base::encode_hex(k) + "-" + std::string(32, '0'));

    ASSERT_TRUE(s->store(p, k, 1, val(3)));
    EXPECT_EQ(*s->load(p, k, 1), val(3));
    EXPECT_FALSE(s->load(part(2), k, 1));  // other partition
    EXPECT_FALSE(s->load(p, k, 2));        // other key type
    // The same value again changes nothing.
    s->group(5).dirty[0].store(0);
    ASSERT_TRUE(s->store(p, k, 1, val(3)));
    EXPECT_FALSE(s->group(5).any_dirty());
    // A zero value over a record keeps the entry: load misses, list sees it.
    ASSERT_TRUE(s->store(p, k, 1, kZero));
    EXPECT_FALSE(s->load(p, k, 1));
    auto items = s->list(p, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].value, kZero);
}

TEST_P(MutableOps, CompareAndSwapCases) {
    auto s = open_at(root());
    const auto p = part(1);
    struct Step {
        uint8_t tail;
        MutableValue expected, value, previous;
        std::optional<MutableValue> after;  // none: load misses
    };
    const std::vector<Step> steps = {
        {1, kZero, val(1), kZero, val(1)},    // insert on absent
        {1, kZero, val(2), val(1), val(1)},   // second insert sees the first
        {1, val(1), val(2), val(1), val(2)},  // swap
        {1, val(9), val(3), val(2), val(2)},  // wrong expectation
        {2, val(4), val(5), kZero, {}},       // non-zero expectation on absent
        {3, kZero, kZero, kZero, {}},         // zero insert makes a zero entry
    };
    for (const auto& st : steps) {
        auto prev = s->compare_and_swap(p, key(7, 1, st.tail), 4, st.expected, st.value);
        ASSERT_TRUE(prev);
        EXPECT_EQ(*prev, st.previous);
        auto now = s->load(p, key(7, 1, st.tail), 4);
        EXPECT_EQ(now.has_value(), st.after.has_value());
        if (now && st.after) {
            EXPECT_EQ(*now, *st.after);
        }
    }
    // Only the zero insert (tail 3) and tails 1 appear in the list.
    EXPECT_EQ(s->list(p, 4).size(), 2u);
    // A swap to the same value still marks the bucket dirty.
    s->group(7).dirty[0].store(0);
    ASSERT_EQ(*s->compare_and_swap(p, key(7, 1, 1), 4, val(2), val(2)), val(2));
    EXPECT_TRUE(s->group(7).any_dirty());
}

TEST_P(MutableOps, KeyByteTwoIsTheKeyType) {
    auto s = open_at(root());
    auto a = key(3, 3, 1), b = a;
    a[2] = 0x11;
    b[2] = 0x99;
    ASSERT_TRUE(s->store(part(1), a, 5, val(1)));
    EXPECT_EQ(*s->load(part(1), b, 5), val(1));
    // Key type 0x105 has the same low byte.
    EXPECT_EQ(*s->load(part(1), b, 0x105), val(1));
    auto items = s->list(part(1), 5);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key[2], 5);
}

TEST_P(MutableOps, ListByKeyTypeAndPartition) {
    auto s = open_at(root(), 2);  // a tiny limit: groups fan out at flush
    std::set<std::pair<MutableKey, uint8_t>> want_t1_p1, want_t1_any;
    for (uint8_t i = 0; i < 60; ++i) {
        const uint8_t g = static_cast<uint8_t>(i % 3), type = static_cast<uint8_t>(1 + i % 2), pb = static_cast<uint8_t>(1 + i % 4);
        auto k = key(g, static_cast<uint8_t>(i * 37), i);
        ASSERT_TRUE(s->store(part(pb), k, type, val(static_cast<uint8_t>(i + 1))));
        k[2] = type;
        if (type == 1) {
            want_t1_any.insert({k, static_cast<uint8_t>(i + 1)});
            if (pb == 1) want_t1_p1.insert({k, static_cast<uint8_t>(i + 1)});
        }
    }
    auto check = [&] {
        std::set<std::pair<MutableKey, uint8_t>> got_any, got_p1;
        for (auto& it : s->list(MutablePartition{}, 1)) got_any.insert({it.key, it.value[0]});
        for (auto& it : s->list(part(1), 1)) got_p1.insert({it.key, it.value[0]});
        EXPECT_EQ(got_any, want_t1_any);
        EXPECT_EQ(got_p1, want_t1_p1);
    };
    check();
    EXPECT_TRUE(s->list(MutablePartition{}, 0).empty());
    // Key type 256 is not 0: it lists the entries whose key byte 2 is 0.
    EXPECT_TRUE(s->list(MutablePartition{}, 256).empty());
    ASSERT_TRUE(s->flush(true));
    if (GetParam()) {
        EXPECT_GT(s->group(0).level.load(), 1u);
    }
    check();
    if (GetParam()) {
        s.reset();
        s = open_at(root(), 2);
        check();
    }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, MutableOps, ::testing::Bool());

// ---------------------------------------------------------------- concurrency

TEST(MutableStore, SixteenThreadsCompareAndSwapCountExactly) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path(), 4);
    constexpr int kThreads = 16, kRounds = 200, kKeys = 8;
    auto counter = [](uint64_t n) {
        MutableValue v{};
        std::memcpy(v.data(), &n, 8);
        v[31] = 1;  // never all zero
        return v;
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    const auto k = key(static_cast<uint8_t>((t + r) % kKeys), static_cast<uint8_t>(r), 0);
                    for (;;) {
                        MutableValue cur{};
                        if (auto l = s->load(part(1), k, 1)) cur = *l;
                        uint64_t n = 0;
                        std::memcpy(&n, cur.data(), 8);
                        auto prev = s->compare_and_swap(part(1), k, 1, cur, counter(n + 1));
                        ASSERT_TRUE(prev);
                        if (*prev == cur) break;
                    }
                    if (r % 100 == 0) {
                        ASSERT_TRUE(s->flush(false));
                    }
                }
            });
    }
    uint64_t total = 0;
    for (auto& it : s->list(part(1), 1)) {
        uint64_t n = 0;
        std::memcpy(&n, it.value.data(), 8);
        total += n;
    }
    EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
}

// ---------------------------------------------------------------- flush and files

TEST(MutableStore, FlushWritesBucketFileAndReopenReadsIt) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path());
    ASSERT_TRUE(s->store(part(1), key(0x2a, 0, 1), 1, val(1)));
    ASSERT_TRUE(s->store(part(1), key(0x2a, 0, 0), 1, val(2)));
    ASSERT_TRUE(s->flush(true));
    const auto file = tmp.path() / "mutable" / "index" / "2a" / "index_00";
    auto bytes = file_bytes(file);
    ASSERT_EQ(bytes.size(), 16u + 84 * 2);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[8], 2);
    // Sorted index: the second entry (tail 0) sorts first.
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[20], 0);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_FALSE(s->group(0x2a).any_dirty());
    s.reset();
    s = open_at(tmp.path());
    EXPECT_EQ(*s->load(part(1), key(0x2a, 0, 1), 1), val(1));
    EXPECT_EQ(*s->load(part(1), key(0x2a, 0, 0), 1), val(2));
}

TEST(MutableStore, FailedDurableWriteStaysDirtyAndIsWrittenNext) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path());
    ASSERT_TRUE(s->store(part(1), key(0x10, 0, 1), 1, val(1)));
    // A file where the group folder belongs makes the write fail.
    write_bytes(tmp.path() / "mutable" / "index" / "10", {1});
    auto r = s->flush(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to flush store to disk"));
    EXPECT_TRUE(s->group(0x10).any_dirty());
    fs::remove(tmp.path() / "mutable" / "index" / "10");
    ASSERT_TRUE(s->flush(true));
    s.reset();
    s = open_at(tmp.path());
    EXPECT_EQ(*s->load(part(1), key(0x10, 0, 1), 1), val(1));
}

namespace {
std::vector<uint8_t> bucket_file(uint32_t version, uint32_t count, uint32_t entries, size_t extra = 0) {
    std::vector<uint8_t> b(16 + 84 * entries + extra, 0);
    std::memcpy(b.data(), &version, 4);
    std::memcpy(b.data() + 8, &count, 4);
    for (uint32_t i = 0; i < entries; ++i) {
        std::memcpy(b.data() + 16 + 4 * i, &i, 4);
        uint8_t* e = b.data() + 16 + 4 * entries + 80 * i;
        e[0] = 1;                                  // partition
        e[16 + 3] = static_cast<uint8_t>(i);       // key tail, ascending
        e[16 + 2] = 1;                             // key type
        e[48] = static_cast<uint8_t>(i + 1);       // value
    }
    return b;
}
}  // namespace

TEST(MutableStore, BucketFileReadCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        size_t entries;     // read back
        bool refused;       // an error, file kept
        bool reset;         // warning, file removed
        std::string reason;
    };
    std::vector<uint8_t> bad_index = bucket_file(3, 2, 2);
    bad_index[16] = 7;  // entry number out of range
    const std::vector<Case> cases = {
        {"empty", bucket_file(3, 0, 0), 0, false, false, ""},
        {"short_header_any_version", [] { auto b = bucket_file(7, 0, 0); b.resize(99); return b; }(), 0, false, false, ""},
        {"one_entry", bucket_file(3, 1, 1), 1, false, false, ""},
        {"newer_version", bucket_file(4, 1, 1), 0, true, false, ""},
        {"version_65535", bucket_file(65535, 1, 1), 1, false, false, ""},
        {"trailing_byte", bucket_file(3, 1, 1, 1), 1, false, false, ""},
        {"wrong_count", bucket_file(3, 2, 1), 0, false, true,
         "mutable store bucket header has invalid count 2 when expecting 1"},
        {"tiny", std::vector<uint8_t>(15, 0), 0, false, true, "file size 15 smaller than header size 16"},
        {"index_out_of_range_rebuilt", bad_index, 2, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varn_testing::TempDir tmp;
        const auto path = tmp.path() / "index_00";
        write_bytes(path, c.file);
        LogCapture log;
        auto r = MutableTraits::read_bucket(path);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      "Failed to deserialize storage bucket: Incompatible store version encountered, please update your "
                      "client to the latest version");
            EXPECT_TRUE(fs::exists(path));
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->entries.len(), c.entries);
        EXPECT_EQ(fs::exists(path), !c.reset);
        if (c.reset) {
            EXPECT_TRUE(log.has("varn_storage::local::mutable_store",
                                "Resetting corrupt mutable bucket " + path.string() + " after deserialize failure: " +
                                    c.reason +
                                    ". Bucket lookup state lost; entries repopulate from the immutable store / remote on "
                                    "next sync."));
        }
    }
}

// ---------------------------------------------------------------- open

namespace {
uint32_t version_of(const fs::path& root) {
    auto b = file_bytes(root / "mutable" / "version");
    if (b.size() != 4) return 0;
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}
}  // namespace

TEST(MutableStoreOpen, VersionAndLevelRules) {
    struct Case {
        const char* name;
        bool index;
        std::optional<std::vector<uint8_t>> version_file;
        bool level_file_in_group_3;
        uint32_t stamped;
        bool needs_upgrade;
        uint32_t format;
        uint64_t level_of_group_0;
        bool logs_initial;
    };
    const std::vector<Case> cases = {
        {"new", false, std::nullopt, false, 3, false, 3, 1, false},
        {"existing_without_version", true, std::nullopt, false, 1, true, 3, 256, false},
        {"typed_items", true, std::vector<uint8_t>{2, 0, 0, 0}, false, 2, false, 2, 256, false},
        {"typed_items_with_level_file", true, std::vector<uint8_t>{2, 0, 0, 0}, true, 2, false, 3, 256, false},
        {"short_version", true, std::vector<uint8_t>{3, 0, 0}, false, 1, true, 3, 256, true},
        {"unknown_version_new_store", false, std::vector<uint8_t>{7, 0, 0, 0}, false, 3, false, 3, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varn_testing::TempDir tmp;
        const auto dir = tmp.path() / "mutable";
        fs::create_directories(dir);
        if (c.index) fs::create_directories(dir / "index");
        if (c.version_file) write_bytes(dir / "version", *c.version_file);
        if (c.level_file_in_group_3) {
            fs::create_directories(dir / "index" / "03");
            ASSERT_TRUE(fan_out::write_level_file(dir / "index" / "03" / "level", 32, true));
        }
        LogCapture log;
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s);
        EXPECT_EQ(version_of(tmp.path()), c.stamped);
        EXPECT_EQ(s->needs_upgrade(), c.needs_upgrade);
        EXPECT_EQ(s->group(0).format_version, c.format);
        EXPECT_EQ(s->group(0).level.load(), c.level_of_group_0);
        EXPECT_EQ(s->group(0).level_on_disk.load(), 0u);
        if (c.level_file_in_group_3) {
            EXPECT_EQ(s->group(3).level.load(), 32u);
            EXPECT_EQ(s->group(3).level_on_disk.load(), 32u);
        }
        EXPECT_EQ(log.has("varn_storage::local::mutable_store", "Mutable store NOT at latest version: Initial"),
                  c.logs_initial);
        EXPECT_TRUE(fs::exists(dir / "lock"));
        if (!c.index) {
            EXPECT_FALSE(fs::exists(dir / "index"));
        }
    }
}

TEST(MutableStoreOpen, UnreadableLevelFileFailsAndReleasesTheLock) {
    varn_testing::TempDir tmp;
    write_bytes(tmp.path() / "mutable" / "index" / "2a" / "level", {1, 2, 3});
    MutableStoreOptions o;
    o.root = tmp.path();
    auto s = LocalMutableStore::open(o);
    ASSERT_FALSE(s);
    const std::string text = s.error().debug_string();
    EXPECT_NE(text.find("Failed to read level marker for group"), std::string::npos);
    EXPECT_TRUE(s.error().to_string().starts_with("Failed to create data store for repository: "));
    fs::remove(tmp.path() / "mutable" / "index" / "2a" / "level");
    auto again = LocalMutableStore::open(o);  // would wait forever if the lock were kept
    EXPECT_TRUE(again);
}

TEST(MutableStoreOpen, InterruptedFanOutCommitIsCompleted) {
    varn_testing::TempDir tmp;
    {
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s->store(part(1), key(4, 0x80, 1), 1, val(1)));
        ASSERT_TRUE(s->flush(true));
    }
    // A commit to level 32 that stopped after its marker: the new file of
    // bucket 16 (selector 0x80) and "level.pending" exist, "level" does not.
    const auto gdir = tmp.path() / "mutable" / "index" / "04";
    fs::rename(gdir / "index_00", gdir / "index_10.new");
    ASSERT_TRUE(fan_out::write_level_file(gdir / "level.pending", 32, true));
    auto s = open_at(tmp.path());
    EXPECT_EQ(s->group(4).level.load(), 32u);
    EXPECT_FALSE(fs::exists(gdir / "level.pending"));
    EXPECT_EQ(*s->load(part(1), key(4, 0x80, 1), 1), val(1));
}

TEST(MutableStoreOpen, InMemoryTouchesNothing) {
    auto s = open_at(std::nullopt);
    EXPECT_FALSE(s->folder());
    EXPECT_FALSE(s->needs_upgrade());
    EXPECT_EQ(s->group(9).format_version, 3u);
    ASSERT_TRUE(s->store(part(1), key(1, 1, 1), 1, val(1)));
    EXPECT_TRUE(s->flush(true));
    EXPECT_TRUE(s->group(1).any_dirty());  // nothing was written
}

// ---------------------------------------------------------------- interface

namespace {
// Lists on the runtime that runs the task (the stream's job is spawned there).
varn_base::Task<std::vector<MutableListItem>> drain(MutableStoreInterface s, MutablePartition p, uint32_t key_type) {
    auto rx = s.list(p, key_type);
    std::vector<MutableListItem> out;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) break;
        out.push_back(*next);
    }
    co_return out;
}
varn_base::Task<bool> interface_round(MutableStoreInterface s) {
    auto stored = co_await s.store(part(1), key(1, 2, 3), 9, val(4));
    if (!stored) co_return false;
    auto prev = co_await s.compare_and_swap(part(1), key(1, 2, 3), 9, val(4), val(5));
    if (!prev || *prev != val(4)) co_return false;
    auto loaded = co_await s.load(part(1), key(1, 2, 3), 9);
    if (!loaded || *loaded != val(5)) co_return false;
    auto flushed = co_await s.flush(true);
    co_return flushed.has_value();
}
}  // namespace

TEST(MutableStoreInterface, OperationsAndListStream) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime rt;
    MutableStoreOptions o;
    o.root = tmp.path();
    auto opened = rt.run(MutableStoreInterface::open(o));
    ASSERT_TRUE(opened && *opened);
    MutableStoreInterface s = std::move(**opened);
    auto ok = rt.run(interface_round(s));
    ASSERT_TRUE(ok && *ok);
    for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(s.store()->store(part(2), key(i, i, i), 9, val(i + 1)));
    auto items = rt.run(drain(s, MutablePartition{}, 9));
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 21u);
    auto none = rt.run(drain(s, MutablePartition{}, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(MutableStoreInterface, ListStreamYieldsEveryRecordOnceFromEveryGroupAndLevel) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime rt;
    // A tiny entry limit: the flush fans the busy groups out, so the walk
    // crosses levels 1 and 32 and more.
    auto core = open_at(tmp.path(), 4);
    ASSERT_TRUE(core);
    MutableStoreInterface s(core);
    std::multiset<std::pair<MutableKey, MutableValue>> want_any, want_p1;
    for (uint32_t g = 0; g < 256; g += 3) {
        const uint32_t n = g % 2 == 0 ? 40 : 1;
        for (uint32_t i = 0; i < n; ++i) {
            const auto k = key(static_cast<uint8_t>(g), static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i));
            const auto p = part(static_cast<uint8_t>(1 + i % 2));
            const auto v = val(static_cast<uint8_t>(1 + (g + i) % 255));  // never the zero value
            ASSERT_TRUE(core->store(p, k, 7, v));
            auto stored = k;
            stored[2] = 7;
            want_any.insert({stored, v});
            if (i % 2 == 0) want_p1.insert({stored, v});
        }
        // Another key type in the same buckets is never listed.
        ASSERT_TRUE(core->store(part(1), key(static_cast<uint8_t>(g), 5, 200), 8, val(9)));
    }
    ASSERT_TRUE(core->flush(true));
    EXPECT_GT(core->group(0).level.load(), 1u);
    EXPECT_EQ(core->group(3).level.load(), 1u);
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "read from files" : "in memory");
        auto any = rt.run(drain(s, MutablePartition{}, 7));
        auto p1 = rt.run(drain(s, part(1), 7));
        ASSERT_TRUE(any && p1);
        std::multiset<std::pair<MutableKey, MutableValue>> got_any, got_p1;
        for (const auto& it : *any) got_any.insert({it.key, it.value});
        for (const auto& it : *p1) got_p1.insert({it.key, it.value});
        EXPECT_EQ(got_any.size(), want_any.size());
        EXPECT_TRUE(got_any == want_any);
        EXPECT_EQ(got_p1.size(), want_p1.size());
        EXPECT_TRUE(got_p1 == want_p1);
        s = MutableStoreInterface(nullptr);
        core.reset();
        core = open_at(tmp.path(), 4);
        ASSERT_TRUE(core);
        s = MutableStoreInterface(core);
    }
}

TEST(MutableStoreInterface, AListStreamDroppedEarlyEndsItsJobs) {
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime rt;
    auto core = open_at(tmp.path());
    ASSERT_TRUE(core);
    for (uint32_t g = 0; g < 256; ++g)
        for (uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(core->store(part(1), key(static_cast<uint8_t>(g), i, i), 7, val(1)));
    std::weak_ptr<LocalMutableStore> weak = core;
    {
        MutableStoreInterface s(std::move(core));
        auto rx = s.list(MutablePartition{}, 7);
    }
    // Each job holds the store until it has seen the receiver gone.
    rt.run([]() -> varn_base::Task<void> { co_return; }());
    for (long i = 0; i < 100000000 && !weak.expired(); ++i) std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
}

// ---------------------------------------------------------------- typed-items upgrade

namespace {
// A store of the initial layout: records on disk, no version file.
void initial_layout(const fs::path& root) {
    {
        auto s = open_at(root);
        for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(s->store(part(1), key(i, i, i), 1, val(i + 1)));
        ASSERT_TRUE(s->flush(true));
    }
    fs::remove(root / "mutable" / "version");
}
}  // namespace

TEST(MutableStoreOpen, TheMigrationRunsOnceOnAnInitialStoreThenItIsStampedTypedItems) {
    varn_testing::TempDir tmp;
    initial_layout(tmp.path());
    int runs = 0;
    size_t seen = 0;
    MutableStoreOptions o;
    o.root = tmp.path();
    o.migrate = [&](LocalMutableStore& s) -> std::expected<void, StorageError> {
        ++runs;
        // Every bucket is loaded: the records are all there.
        for (uint32_t g = 0; g < 256; ++g)
            for (uint32_t b = 0; b < 256; ++b) EXPECT_TRUE(s.group(g).slot(b).bucket.loaded) << g << " " << b;
        seen = s.list(MutablePartition{}, 1).size();
        // The migration rewrites each record under its typed key.
        for (const auto& item : s.list(MutablePartition{}, 1)) {
            MutableKey k = item.key;
            if (auto r = s.store(part(1), k, 2, item.value); !r) return r;
            if (auto r = s.store(part(1), k, 1, kZero); !r) return r;
        }
        return {};
    };
    {
        auto s = LocalMutableStore::open(o);
        ASSERT_TRUE(s) << s.error().debug_string();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(seen, 10u);
        EXPECT_FALSE((*s)->needs_upgrade());
    }
    EXPECT_EQ(file_bytes(tmp.path() / "mutable" / "version"), (std::vector<uint8_t>{2, 0, 0, 0}));
    // The migrated records reached the disk before the stamp.
    auto s = LocalMutableStore::open(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE((*s)->needs_upgrade());
    EXPECT_EQ((*s)->list(MutablePartition{}, 2).size(), 10u);
    EXPECT_EQ(*(*s)->load(part(1), key(3, 3, 3), 2), val(4));
}

TEST(MutableStoreOpen, AFailedMigrationFailsTheOpenAndLeavesTheStoreInitial) {
    varn_testing::TempDir tmp;
    initial_layout(tmp.path());
    MutableStoreOptions o;
    o.root = tmp.path();
    o.migrate = [](LocalMutableStore&) -> std::expected<void, StorageError> {
        return std::unexpected(StorageError::from_error("record 7 has no type"));
    };
    auto s = LocalMutableStore::open(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "Failed to create data store for repository: record 7 has no type");
    EXPECT_NE(s.error().debug_string().find("Failed to upgrade mutable store"), std::string::npos);
    EXPECT_EQ(file_bytes(tmp.path() / "mutable" / "version"), (std::vector<uint8_t>{1, 0, 0, 0}));
    // The lock is free again, and without a migration the caller sees the flag.
    o.migrate = {};
    auto again = LocalMutableStore::open(o);
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->needs_upgrade());
}

TEST(MutableStoreOpen, ACurrentOrNewStoreNeverRunsTheMigration) {
    varn_testing::TempDir tmp;
    int runs = 0;
    MutableStoreOptions o;
    o.root = tmp.path();
    o.migrate = [&](LocalMutableStore&) -> std::expected<void, StorageError> {
        ++runs;
        return {};
    };
    for (int i = 0; i < 2; ++i) {
        auto s = LocalMutableStore::open(o);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->store(part(1), key(1, 1, 1), 1, val(1)));
        ASSERT_TRUE((*s)->flush(true));
    }
    o.root = std::nullopt;
    EXPECT_TRUE(LocalMutableStore::open(o));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(file_bytes(tmp.path() / "mutable" / "version"), (std::vector<uint8_t>{3, 0, 0, 0}));
}
