// Maintenance of the local immutable store: eviction, verification and
// healing, compaction.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "varn_base/log.hpp"
#include "varn_storage/local/store_maintenance.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/store_harness.hpp"

using namespace varn_storage::local;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
namespace fs = std::filesystem;
namespace kind = varn_error_set::kind;

namespace {

Partition part(uint8_t b) {
    Partition p{};
    p[0] = b;
    return p;
}
std::vector<uint8_t> content(uint64_t i, size_t n = 100) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(i * 31 + k * 7 + (i >> 8));
    return v;
}
// An address in `group` (byte 0 of the hash); the store keys by address
// only, so any hash serves as long as verification is not asked.
Address addr_in(uint8_t group, uint64_t i) {
    Address a{Hash::of(std::string_view("entry-" + std::to_string(i))), {}};
    a.hash.bytes[0] = group;
    return a;
}
Address true_addr(const std::vector<uint8_t>& c) { return {Hash::of(std::span<const uint8_t>(c)), {}}; }
Fragment raw(const std::vector<uint8_t>& c, uint32_t f = 0) { return {f, static_cast<uint32_t>(c.size()), c.size()}; }

std::shared_ptr<LocalImmutableStore> open_at(const std::optional<fs::path>& root, uint64_t parallelism = 8) {
    ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    o.env = varn_testing::env_of({});
    o.compaction_parallelism = parallelism;
    auto s = LocalImmutableStore::open(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
}

// Sets the access time of the entry (partition, address).
void set_access(LocalImmutableStore& s, const Partition& p, const Address& a, uint64_t t) {
    auto& group = s.group(a.hash.bytes[0]);
    for (uint32_t b = 0; b < 256; ++b) {
        auto* cell = group.existing(b);
        if (!cell) continue;
        std::unique_lock l(cell->lock);
        for (size_t i = 0; i < cell->bucket.len(); ++i) {
            auto& e = cell->bucket.at_sorted(i);
            if (address_of(e) == a && partition_of(e) == p) {
                ImmutableData d = data_of(e);
                d.last_access = t;
                set_data(e, d);
                return;
            }
        }
    }
    FAIL() << "no such entry";
}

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
    size_t count(std::string_view text) {
        std::lock_guard l(mu);
        size_t n = 0;
        for (auto& [t, m] : lines) n += m == text;
        return n;
    }
    size_t count_prefix(std::string_view text) {
        std::lock_guard l(mu);
        size_t n = 0;
        for (auto& [t, m] : lines) n += m.starts_with(text);
        return n;
    }
};

struct Recorder : MaintenanceProgress {
    std::vector<std::string> calls;
    void eviction_begin(uint64_t n) override { calls.push_back("begin " + std::to_string(n)); }
    void eviction_progress(uint64_t n) override { calls.push_back("progress " + std::to_string(n)); }
    void eviction_end(uint64_t n) override { calls.push_back("end " + std::to_string(n)); }
    void compaction_begin(uint64_t n) override { calls.push_back("cbegin " + std::to_string(n)); }
    void compaction_end(uint64_t n) override { calls.push_back("cend " + std::to_string(n)); }
};

}  // namespace

// ---------------------------------------------------------------- eviction

TEST(EvictOldest, KeepsTheShareAndNeverTouchesLocalOnlyEntries) {
    struct Case {
        const char* name;
        uint64_t capacity;
        uint64_t evicted;       // of the 20 remote-held entries (access 1..20)
        std::vector<std::string> calls;
    };
    // Level 1, 70 percent: the limit is 70 * capacity / 25600.
    const std::vector<Case> cases = {
        {"limit_10", 3658, 10, {"begin 3658", "progress 10", "end 10"}},
        {"limit_0", 0, 20, {"begin 0", "progress 20", "end 20"}},
        {"under_limit", 10000, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varn_testing::TempDir tmp;
        auto s = open_at(tmp.path());
        for (uint64_t i = 0; i < 30; ++i) {
            auto bytes = content(i);
            const bool remote = i < 20;
            ASSERT_TRUE(s->put(part(1), addr_in(4, i), raw(bytes, remote ? flags::kOnRemote : 0), Bytes::copy_of(bytes), false));
            set_access(*s, part(1), addr_in(4, i), remote ? i + 1 : 0);
        }
        Recorder rec;
        EXPECT_EQ(evict_oldest(*s, c.capacity, &rec), c.evicted);
        EXPECT_EQ(rec.calls, c.calls);
        ASSERT_TRUE(s->flush(true));
        s.reset();
        s = open_at(tmp.path());
        for (uint64_t i = 0; i < 30; ++i) {
            const bool gone = i < c.evicted;  // the oldest remote-held ones
            auto got = s->get(part(1), addr_in(4, i), MatchFull);
            EXPECT_EQ(got.has_value(), !gone) << i;
            if (got) {
                EXPECT_EQ(got->second.to_vector(), content(i)) << i;
            }
        }
    }
}

TEST(EvictOldest, StoppedStoreEvictsNothing) {
    auto s = open_at(std::nullopt);
    auto bytes = content(1);
    ASSERT_TRUE(s->put(part(1), addr_in(0, 1), raw(bytes, flags::kOnRemote), Bytes::copy_of(bytes), false));
    s->stop();
    EXPECT_EQ(evict_oldest(*s, 0), 0u);
    EXPECT_TRUE(s->get(part(1), addr_in(0, 1), MatchFull));
}

TEST(SizeEviction, ClearsOnlyRemoteHeldPayloadsOldestFirst) {
    auto s = open_at(std::nullopt);
    // 10 remote-held payloads of 100 bytes (access 1..10), 5 local ones.
    for (uint64_t i = 0; i < 15; ++i) {
        auto bytes = content(i);
        ASSERT_TRUE(s->put(part(1), addr_in(9, i), raw(bytes, i < 10 ? flags::kOnRemote : 0), Bytes::copy_of(bytes), false));
        set_access(*s, part(1), addr_in(9, i), i < 10 ? i + 1 : 0);
    }
    // Target 500: the bucket keeps less than 500 bytes of remote payloads.
    auto [count, bytes] = size_evict_group(*s, 9, 500, true);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(bytes, 600u);
    for (uint64_t i = 0; i < 15; ++i) {
        auto got = s->get(part(1), addr_in(9, i), MatchFull);
        const bool evicted = i < 6;
        EXPECT_EQ(got.has_value(), !evicted) << i;
        if (!got) {
            EXPECT_TRUE(got.error().is<kind::PayloadNotFound>()) << i;
        }
    }
}

// ---------------------------------------------------------------- verify and heal

TEST(Verify, FindsOneFlippedByteHealRemovesItAndARePutRestoresIt) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path());
    std::vector<std::vector<uint8_t>> contents;
    for (uint64_t i = 0; i < 3; ++i) {
        contents.push_back(content(i, 40));
        ASSERT_TRUE(s->put(part(1), true_addr(contents.back()), raw(contents.back()), Bytes::copy_of(contents.back()), false));
    }
    ASSERT_TRUE(s->flush(true));
    // Flip one byte of the second payload in its pack file.
    const auto bad = true_addr(contents[1]);
    auto entry = s->query_entry(part(1), bad, MatchFull);
    ASSERT_TRUE(entry);
    const ImmutableData d = entry->data;
    const uint32_t g = bad.hash.bytes[0];
    const auto pack = group_dir(tmp.path() / "immutable", g) / "pack" / std::to_string(d.pack_file);
    {
        std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(d.pack_offset + 5);
        char c = static_cast<char>(contents[1][5] ^ 0x40);
        f.write(&c, 1);
    }
    s.reset();
    s = open_at(tmp.path());
    auto flipped = contents[1];
    flipped[5] ^= 0x40;
    std::string first64 = "[";
    for (size_t i = 0; i < flipped.size(); ++i) first64 += (i ? ", " : "") + std::to_string(flipped[i]);
    first64 += "]";
    const std::string failure = fmt::format(
        "Raw data failed hash validation: group {} bucket 0 payload size 40 content size 40 packfile {} offset {} size 40", g,
        d.pack_file, d.pack_offset);
    {
        LogCapture log;
        verify(*s, false);
        EXPECT_EQ(log.count(failure), 1u);
        EXPECT_EQ(log.count("First 64 bytes " + first64), 1u);
        EXPECT_EQ(log.count_prefix("Raw data failed"), 1u);
        EXPECT_EQ(log.count("Verified 2 fragments with payloads of 3 total fragments"), 1u);
        EXPECT_EQ(log.count("1 invalid fragments"), 1u);
        EXPECT_EQ(log.count("Store healing complete"), 0u);
        EXPECT_EQ(log.count("Store verification complete"), 1u);
        EXPECT_TRUE(s->query(part(1), bad, MatchFull).value() == MatchFull);
    }
    {
        LogCapture log;
        verify(*s, true);
        EXPECT_EQ(log.count(failure), 1u);
        EXPECT_EQ(log.count("Store healing complete"), 1u);
    }
    s.reset();
    s = open_at(tmp.path());
    EXPECT_EQ(*s->query(part(1), bad, MatchFull), MatchNone);
    for (size_t i : {0u, 2u}) EXPECT_EQ(s->get(part(1), true_addr(contents[i]), MatchFull)->second.to_vector(), contents[i]);
    ASSERT_TRUE(s->put(part(1), bad, raw(contents[1]), Bytes::copy_of(contents[1]), false));
    EXPECT_EQ(s->get(part(1), bad, MatchFull)->second.to_vector(), contents[1]);
    LogCapture log;
    verify(*s, true);
    EXPECT_EQ(log.count("Verified 3 fragments with payloads of 3 total fragments"), 1u);
    EXPECT_EQ(log.count("Store healing complete"), 0u);
}

TEST(Verify, DamagedSizesAreFailuresNotAllocations) {
    auto s = open_at(std::nullopt);
    auto c = content(1, 64);
    const auto a = true_addr(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    {
        auto& group = s->group(a.hash.bytes[0]);
        auto& cell = group.slot(0);
        std::unique_lock l(cell.lock);
        auto& e = cell.bucket.at_sorted(0);
        ImmutableData d = data_of(e);
        d.size_payload = 0xFFFFFFF0u;
        d.size_content = ~0ull;
        d.flags |= 0x2;
        set_data(e, d);
    }
    LogCapture log;
    verify(*s, true);
    EXPECT_EQ(log.count("1 invalid fragments"), 1u);
    EXPECT_EQ(*s->query(part(1), a, MatchFull), MatchNone);
    auto r = verify_group_integrity(*s, a.hash.bytes[0], std::nullopt);
    EXPECT_TRUE(r);
}

TEST(VerifyGroupIntegrity, ReportsTheFirstMismatch) {
    auto s = open_at(std::nullopt);
    auto c = content(2, 80);
    const auto a = true_addr(c);
    ASSERT_TRUE(s->put(part(1), a, raw(c), Bytes::copy_of(c), false));
    ASSERT_TRUE(s->put(part(2), a, raw(c), Bytes::copy_of(c), false));  // shares the payload
    {
        LogCapture log;
        ASSERT_TRUE(verify_group_integrity(*s, a.hash.bytes[0], 0));
        EXPECT_EQ(log.count(fmt::format("Group {} bucket 0 immutable store integrity verified, 80 bytes loaded, 80 bytes hashed",
                                        a.hash.bytes[0])),
                  1u);
    }
    auto other = content(3, 80);
    const auto wrong = addr_in(a.hash.bytes[0], 77);
    ASSERT_TRUE(s->put(part(1), wrong, raw(other), Bytes::copy_of(other), false));
    auto r = verify_group_integrity(*s, a.hash.bytes[0], std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Integrity verification failed: uncompressed payload hash mismatch");
}

// ---------------------------------------------------------------- compaction

namespace {
struct Stored {
    Partition p;
    Address a;
    std::vector<uint8_t> bytes;
};

// 400 local-only fragments over all groups, half of them obliterated.
std::vector<Stored> fill_and_obliterate_half(LocalImmutableStore& s, uint64_t& live_bytes) {
    std::vector<Stored> live;
    live_bytes = 0;
    for (uint64_t i = 0; i < 400; ++i) {
        auto c = content(i, 200 + i % 300);
        Stored st{part(1), true_addr(c), c};
        EXPECT_TRUE(s.put(st.p, st.a, raw(c), Bytes::copy_of(c), false));
        if (i % 2) {
            ObliterateCounters n;
            EXPECT_TRUE(s.obliterate(st.p, st.a, n));
        } else {
            live_bytes += c.size();
            live.push_back(std::move(st));
        }
    }
    EXPECT_TRUE(s.flush(true));
    return live;
}

void expect_exact(LocalImmutableStore& s, const std::vector<Stored>& live) {
    for (const auto& st : live) {
        auto got = s.get(st.p, st.a, MatchFull);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->second.to_vector(), st.bytes);
    }
}
}  // namespace

TEST(Compaction, RunsToCompletionReclaimingDeadBytes) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path(), 16);
    uint64_t live_bytes = 0;
    auto live = fill_and_obliterate_half(*s, live_bytes);
    const uint64_t before = s->total_pack_size();
    ASSERT_GT(before, 2 * live_bytes - 1000);
    Recorder rec;
    std::optional<uint64_t> at;
    int steps = 0;
    do {
        auto r = compaction_step(*s, 1, at, &rec);
        ASSERT_TRUE(r) << r.error().to_string();
        at = *r;
        ++steps;
        EXPECT_EQ(compaction_resume_point(*s), at);
    } while (at);
    EXPECT_EQ(steps, 16);
    EXPECT_EQ(s->total_pack_size(), live_bytes);
    EXPECT_EQ(s->compacted_bytes().load(), before - live_bytes);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"cbegin 1", "cend " + std::to_string(before - live_bytes)}));
    expect_exact(*s, live);
    s.reset();
    s = open_at(tmp.path());
    expect_exact(*s, live);
    EXPECT_EQ(s->total_pack_size(), live_bytes);
    // Below the threshold a fresh run does nothing.
    LogCapture log;
    EXPECT_FALSE(*compaction_step(*s, live_bytes + 1, std::nullopt));
    EXPECT_EQ(log.count(fmt::format("Packstore compactor skipping, current size {} is below threshold {}", live_bytes,
                                    live_bytes + 1)),
              1u);
}

TEST(Compaction, AFailedAppendNeverTruncates) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path(), 256);
    uint64_t live_bytes = 0;
    auto live = fill_and_obliterate_half(*s, live_bytes);
    const uint64_t before = s->total_pack_size();
    std::atomic<int> calls{0};
    CompactionAppend full_disk = [&](varn_storage::packstore::Packstore&, const Bytes&)
        -> std::expected<std::pair<uint32_t, uint32_t>, varn_storage::PackStoreError> {
        // The disk is full: no append succeeds.
        ++calls;
        return std::unexpected(varn_storage::PackStoreError::internal("No space left on device"));
    };
    auto r = compaction_step(*s, 1, std::nullopt, nullptr, full_disk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to compact group "));
    EXPECT_GT(calls.load(), 0);
    // The batch ran to its end and the run is over; nothing was emptied that
    // a live entry needs.
    EXPECT_EQ(compaction_resume_point(*s), std::nullopt);
    EXPECT_GE(s->total_pack_size(), live_bytes);
    EXPECT_LE(s->total_pack_size(), before);
    expect_exact(*s, live);
    s.reset();
    s = open_at(tmp.path());
    expect_exact(*s, live);
}

TEST(Compaction, AFailedSyncOfTheCopiesKeepsEverySourceFile) {
    varn_testing::TempDir tmp;
    auto s = open_at(tmp.path(), 256);
    uint64_t live_bytes = 0;
    auto live = fill_and_obliterate_half(*s, live_bytes);
    const uint64_t before = s->total_pack_size();
    {
        varn_testing::FailingStep failing("pack_sync");
        auto r = compaction_step(*s, 1, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_GT(failing.failures(), 0u);
    }
    // No source was emptied: the copies may not be on the disk.
    EXPECT_GE(s->total_pack_size(), before);
    expect_exact(*s, live);
    s.reset();
    s = open_at(tmp.path(), 256);
    expect_exact(*s, live);
    // With a sound disk the next run reclaims everything dead.
    auto r = compaction_step(*s, 1, std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(s->total_pack_size(), live_bytes);
    expect_exact(*s, live);
}

TEST(Compaction, AnUnreadablePayloadIsReadOnceAndDroppedWhenTheRemoteHoldsIt) {
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote-held" : "local only");
        varn_testing::TempDir tmp;
        auto s = open_at(tmp.path());
        std::vector<Stored> kept;
        Stored bad;
        // True addresses (verify checks them), all in group 3.
        for (uint64_t i = 0, n = 0; n < 20; ++i) {
            auto c = content(i, 300);
            std::memcpy(c.data(), &i, sizeof i);
            Stored st{part(1), true_addr(c), c};
            if (st.a.hash.bytes[0] != 3) continue;
            const bool last = ++n == 20;
            ASSERT_TRUE(s->put(st.p, st.a, raw(c, last && remote ? flags::kOnRemote : 0), Bytes::copy_of(c), false));
            if (last)
                bad = st;
            else
                kept.push_back(st);
        }
        ASSERT_TRUE(s->flush(true));
        // The last payload's bytes are gone from the disk.
        fs::resize_file(group_dir(tmp.path() / "immutable", 3) / "pack" / "1", 19 * 300 + 10);
        // Only the bad entry is remote-held: the size eviction leaves it.
        const uint64_t target = 1000;
        LogCapture log;
        auto first = compact_group(*s, 3, target);
        EXPECT_EQ(log.count_prefix("Failed to load data for compaction: packfile 1 offset 5700 payload size 300: "), 1u);
        expect_exact(*s, kept);
        auto got = s->get(bad.p, bad.a, MatchFull);
        ASSERT_FALSE(got);
        if (remote) {
            // Dropped as an eviction would: the file was reclaimed.
            EXPECT_TRUE(got.error().is<kind::PayloadNotFound>()) << got.error().to_string();
            EXPECT_EQ(first.kept_files, 0u);
            continue;
        }
        EXPECT_EQ(first.kept_files, 1u);
        auto second = compact_group(*s, 3, target);
        EXPECT_EQ(log.count_prefix("Failed to load data for compaction: "), 1u) << "read again";
        EXPECT_EQ(log.count("Packstore compactor skips packfile 1 of group 3: it holds a payload that could not be read"),
                  1u);
        EXPECT_EQ(second.kept_files, 1u);
        // Verify and heal settle it; then the file is reclaimed.
        verify(*s, true);
        auto third = compact_group(*s, 3, target);
        EXPECT_EQ(third.kept_files, 0u);
        EXPECT_EQ(log.count_prefix("Failed to load data for compaction: "), 1u);
        expect_exact(*s, kept);
    }
}

TEST(Compaction, GroupEvictionSparesLocalOnlyPayloads) {
    auto s = open_at(std::nullopt);
    std::vector<Stored> kept;
    for (uint64_t i = 0; i < 40; ++i) {
        auto c = content(i, 300);
        Stored st{part(1), addr_in(3, i), c};
        ASSERT_TRUE(s->put(st.p, st.a, raw(c, i % 2 ? flags::kOnRemote : 0), Bytes::copy_of(c), false));
        if (i % 2 == 0) kept.push_back(st);
    }
    auto result = compact_group(*s, 3, 0);
    (void)result;
    expect_exact(*s, kept);
    for (uint64_t i = 1; i < 40; i += 2)
        EXPECT_TRUE(s->get(part(1), addr_in(3, i), MatchFull).error().is<kind::PayloadNotFound>()) << i;
}

// ---------------------------------------------------------------- pack upgrade

namespace {
// A store whose group 7 payloads lie in the older store-wide pack folder.
std::vector<Stored> older_layout(const fs::path& root) {
    std::vector<Stored> all;
    {
        auto s = open_at(root);
        for (uint64_t i = 0; i < 5; ++i) {
            auto c = content(i, 300);
            all.push_back({part(1), addr_in(7, i), c});
            EXPECT_TRUE(s->put(part(1), addr_in(7, i), raw(c), Bytes::copy_of(c), false));
        }
        // The same payload under a second partition.
        all.push_back({part(2), addr_in(7, 0), all[0].bytes});
        EXPECT_TRUE(s->put(part(2), addr_in(7, 0), raw(all[0].bytes), Bytes::copy_of(all[0].bytes), false));
        EXPECT_TRUE(s->flush(true));
    }
    const auto imm = root / "immutable";
    fs::create_directories(imm / "pack");
    fs::rename(group_dir(imm, 7) / "pack" / "1", imm / "pack" / "1");
    fs::remove_all(group_dir(imm, 7) / "pack");
    return all;
}

// Rewrites group 7's bucket files in the format of that older layout
// (version 2, 88-byte entries without the access time).
void make_buckets_older(const fs::path& root) {
    for (const auto& f : fs::directory_iterator(group_dir(root / "immutable", 7))) {
        const std::string name = f.path().filename().string();
        if (name.size() != 8 || !name.starts_with("index_")) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t n = (bytes.size() - 16) / 100;
        std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 16 + 4 * n);
        out[0] = 2;
        for (size_t i = 0; i < n; ++i) {
            auto e = bytes.begin() + 16 + 4 * n + 96 * i;
            out.insert(out.end(), e, e + 88);
        }
        std::ofstream(f.path(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(out.data()),
                                                                          static_cast<std::streamsize>(out.size()));
    }
}
}  // namespace

TEST(PackUpgrade, TheOpenMovesEveryPayloadOnceAndRemovesTheOldFolder) {
    varn_testing::TempDir tmp;
    auto all = older_layout(tmp.path());
    std::shared_ptr<LocalImmutableStore> s;
    {
        LogCapture log;
        s = open_at(tmp.path());
        ASSERT_TRUE(s);
        EXPECT_EQ(log.count("Upgrading old global packfiles to new group packfiles"), 1u);
        EXPECT_EQ(log.count_prefix("Packstore upgraded in "), 1u);
        EXPECT_EQ(log.count_prefix("Failed to"), 0u);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "immutable" / "pack"));
    expect_exact(*s, all);
    // Five distinct payloads: the second partition's entry shares the first.
    EXPECT_EQ(s->group(7).extra.pack->size().value(), 5u * 300);
    s.reset();
    LogCapture log;
    s = open_at(tmp.path());
    EXPECT_EQ(log.count_prefix("Upgrading"), 0u);
    expect_exact(*s, all);
}

TEST(PackUpgrade, AnUnreadablePayloadKeepsTheOldFolderAndTheOpenSucceeds) {
    varn_testing::TempDir tmp;
    auto all = older_layout(tmp.path());
    fs::resize_file(tmp.path() / "immutable" / "pack" / "1", 700);  // the first two payloads stay whole
    LogCapture log;
    auto s = open_at(tmp.path());
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::exists(tmp.path() / "immutable" / "pack" / "1"));
    EXPECT_GT(log.count_prefix("Failed to read payload from old packstore in upgrade: Read from packstore failed: "), 0u);
    EXPECT_EQ(log.count_prefix("Keeping old packstore "), 1u);
    EXPECT_EQ(log.count_prefix("Packstore upgraded in "), 0u);
    size_t readable = 0;
    for (const auto& st : all) {
        auto got = s->get(st.p, st.a, MatchFull);
        if (got) {
            EXPECT_EQ(got->second.to_vector(), st.bytes);
            ++readable;
        } else {
            EXPECT_TRUE(got.error().is<kind::PayloadNotFound>());
        }
    }
    EXPECT_GE(readable, 2u);
}

TEST(PackUpgrade, PayloadsThatCouldNotMoveMoveOnceTheOldFileIsWholeAgain) {
    varn_testing::TempDir tmp;
    auto all = older_layout(tmp.path());
    const auto old_file = tmp.path() / "immutable" / "pack" / "1";
    const auto whole = tmp.path() / "whole";
    fs::copy_file(old_file, whole);
    fs::resize_file(old_file, 700);
    {
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s);
        EXPECT_TRUE(fs::exists(old_file));
    }
    // Opening again without the payloads changes nothing.
    {
        LogCapture log;
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s);
        EXPECT_TRUE(fs::exists(old_file));
        EXPECT_EQ(log.count_prefix("Keeping old packstore "), 1u);
    }
    fs::remove(old_file);
    fs::copy_file(whole, old_file);
    for (int open = 0; open < 2; ++open) {
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s);
        expect_exact(*s, all);
        EXPECT_FALSE(fs::exists(tmp.path() / "immutable" / "pack"));
    }
}

TEST(PackUpgrade, AFailedSyncKeepsTheOldFolderAndALaterOpenCompletes) {
    varn_testing::TempDir tmp;
    auto all = older_layout(tmp.path());
    make_buckets_older(tmp.path());
    {
        varn_testing::FailingStep failing("pack_sync");
        auto s = open_at(tmp.path());
        ASSERT_TRUE(s);
        EXPECT_GT(failing.failures(), 0u);
        EXPECT_TRUE(fs::exists(tmp.path() / "immutable" / "pack" / "1"));
        for (const auto& st : all) {
            auto got = s->get(st.p, st.a, MatchFull);
            if (got) {
                EXPECT_EQ(got->second.to_vector(), st.bytes);
            }
        }
    }
    auto s = open_at(tmp.path());
    ASSERT_TRUE(s);
    expect_exact(*s, all);
    EXPECT_FALSE(fs::exists(tmp.path() / "immutable" / "pack"));
}

TEST(PackUpgrade, AnEmptyOldFolderIsRemovedWithoutAnUpgrade) {
    varn_testing::TempDir tmp;
    fs::create_directories(tmp.path() / "immutable" / "pack");
    LogCapture log;
    auto s = open_at(tmp.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(log.count("Ignore upgrade of packstore, old packstore is empty"), 1u);
    EXPECT_EQ(log.count_prefix("Upgrading"), 0u);
    EXPECT_FALSE(fs::exists(tmp.path() / "immutable" / "pack"));
}
