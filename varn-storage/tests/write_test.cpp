// The fragment write path against the local store (in memory) and the fake
// remote: round trips read back through the store and the list view, dedup,
// one store step per in-flight fragment, SlowDown pacing on the manual clock,
// tracked uploads and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "varn_storage/compress.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/write.hpp"
#include "varn_testing/fake_remote.hpp"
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
using varn_testing::FakeRemote;

namespace {

Partition part(uint8_t b) { return varn_testing::partition_of(b); }
AddressContext ctx(uint8_t b) { return varn_testing::context_of(b); }
Store memory_store() { return varn_testing::memory_immutable_store(); }

// Compressible but not trivial bytes.
std::vector<uint8_t> content_of(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((rng() % 16) + 'a');
    return v;
}
std::vector<uint8_t> random_of(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Reads content back through the store's get and the list view.
std::vector<uint8_t> read_back(const Store& store, const Partition& p, const Address& a, int depth = 0) {
    auto got = store.store()->get(p, a, local::MatchFull);
    EXPECT_TRUE(got.has_value()) << a.to_text();
    if (!got || depth > 16) return {};
    const Fragment f{got->first.flags, got->first.size_payload, got->first.size_content};
    std::vector<uint8_t> bytes;
    if (is_compressed(f)) {
        auto d = compress::decompress_new(f, got->second.span());
        EXPECT_TRUE(d.has_value());
        if (!d) return {};
        bytes = d->payload.to_vector();
    } else {
        bytes = got->second.to_vector();
    }
    EXPECT_EQ(Hash::of(std::span<const uint8_t>(bytes)), a.hash);
    if (!is_list(f)) return bytes;
    FragmentListView list(bytes);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.offset_content(i), f.size_content == 0 ? 0 : list.offset_content(i));
        auto child = read_back(store, p, Address{list.hash(i), a.context}, depth + 1);
        out.insert(out.end(), child.begin(), child.end());
    }
    EXPECT_EQ(out.size(), f.size_content);
    return out;
}

Task<std::expected<StoredFragment, FragmentError>> write_all(WriteOptions o, Store s, std::vector<uint8_t> c, Partition p,
                                                         AddressContext x, Remote r = nullptr, Tracker t = nullptr) {
    co_return co_await write_buffer(o, std::move(s), Bytes::from_vector(std::move(c)), p, x, std::move(r),
                                    std::move(t), std::nullopt);
}

Task<std::expected<StoredFragment, FragmentError>> hash_only(WriteOptions o, std::vector<uint8_t> c, Store s) {
    co_return co_await fragment_engine::write_chunked(Bytes::from_vector(std::move(c)), true, std::nullopt,
                                                      std::move(s), part(1), ctx(1), o, nullptr, nullptr);
}

Task<std::expected<StoredFragment, FragmentError>> store_one(std::vector<uint8_t> c, Address a, Fragment f, Store s,
                                                             Remote r, Tracker t = nullptr, bool require = false) {
    co_return co_await store_fragment(Bytes::from_vector(std::move(c)), part(1), a, f, std::nullopt, std::move(s),
                                      std::move(r), std::move(t), require);
}

Task<std::expected<void, FragmentError>> await_all(Tracker t) {
    co_return co_await write_tracker::WriteTracker::await_all(std::move(t));
}

}  // namespace

TEST(WritePath, RoundTripsThroughTheLocalStore) {
    varn_testing::TestRuntime rt;
    struct Case {
        size_t size;
        uint64_t fixed;
        bool list;
    };
    for (const Case c : {Case{1, 0, false}, Case{262'144, 0, false}, Case{262'145, 0, true},
                         Case{262'145, 262'144, true}, Case{3'000'000, 0, true}}) {
        SCOPED_TRACE(c.size);
        Store s = memory_store();
        auto bytes = content_of(c.size, static_cast<uint32_t>(c.size));
        WriteOptions o;
        o.fixed_chunk_size = c.fixed;
        auto r = rt.run(write_all(o, s, bytes, part(1), ctx(3)));
        ASSERT_TRUE(r && *r) << (r && !*r ? (*r).error().to_string() : "");
        const StoredFragment& sf = **r;
        EXPECT_EQ(is_list(sf.fragment), c.list);
        EXPECT_EQ(sf.fragment.size_content, c.size);
        EXPECT_EQ(sf.address.context, ctx(3));
        if (!c.list) {
            EXPECT_EQ(sf.address.hash, Hash::of(std::span<const uint8_t>(bytes)));
        }
        EXPECT_EQ(read_back(s, part(1), sf.address), bytes);
        if (c.fixed == 262'144) {
            auto top = s.store()->get(part(1), sf.address, local::MatchFull);
            ASSERT_TRUE(top);
            FragmentListView v(top->second.span());
            ASSERT_EQ(v.size(), 2u);
            EXPECT_EQ(v.offset_content(0), 0u);
            EXPECT_EQ(v.offset_content(1), 262'144u);
        }
    }
}

TEST(WritePath, ListOfListsAndHashOnlyGiveTheSameAddress) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    // 7,500 chunks of 40 bytes: more than one list fragment holds.
    auto bytes = content_of(300'000, 9);
    WriteOptions o;
    o.fixed_chunk_size = 40;
    o.flag_history_cache = 1;
    auto r = rt.run(write_all(o, s, bytes, part(1), ctx(1)));
    ASSERT_TRUE(r && *r);
    auto top = s.store()->get(part(1), (*r)->address, local::MatchFull);
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->first.flags & FRAGMENT_FLAG_LIST);
    EXPECT_TRUE(top->first.flags & FRAGMENT_FLAG_HISTORY_CACHE);
    EXPECT_EQ(top->second.size(), 2u * FRAGMENT_LIST_ENTRY_SIZE);  // two pieces under the top list
    EXPECT_EQ(read_back(s, part(1), (*r)->address), bytes);

    Store empty = memory_store();
    auto h = rt.run(hash_only(o, bytes, empty));
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->address, (*r)->address);
    EXPECT_EQ(empty.store()->entry_count(), 0u);

    // The same with content-defined chunks.
    auto big = random_of(2'000'000, 4);
    WriteOptions cdc;
    auto w = rt.run(write_all(cdc, s, big, part(1), ctx(1)));
    auto hh = rt.run(hash_only(cdc, big, empty));
    ASSERT_TRUE(w && *w && hh && *hh);
    EXPECT_EQ((*w)->address, (*hh)->address);
    EXPECT_EQ(empty.store()->entry_count(), 0u);
}

TEST(WritePath, SameContentTwiceAddsNothingAndOtherContextsShareTheHash) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto bytes = content_of(900'000, 5);
    auto first = rt.run(write_all({}, s, bytes, part(1), ctx(1)));
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE((*first)->deduplicated);
    const uint64_t entries = s.store()->entry_count();
    auto second = rt.run(write_all({}, s, bytes, part(1), ctx(1)));
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->deduplicated);
    EXPECT_EQ((*second)->address, (*first)->address);
    EXPECT_EQ(s.store()->entry_count(), entries);

    auto other = rt.run(write_all({}, s, bytes, part(1), ctx(2)));
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->address.hash, (*first)->address.hash);
    EXPECT_EQ((*other)->address.context, ctx(2));
    EXPECT_EQ(read_back(s, part(1), (*other)->address), bytes);
}

TEST(WritePath, RefusalsNameTheFault) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    const auto data = content_of(10, 1);
    const Address good{Hash::of(std::span<const uint8_t>(data)), {}};
    struct Case {
        std::vector<uint8_t> payload;
        Address address;
        Fragment fragment;
        std::string text;
        bool oversized;
    };
    const std::vector<Case> cases{
        {data, Address{}, Fragment{0, 10, 10}, "zero size or zero hash buffers can not be stored", false},
        {{}, good, Fragment{0, 10, 10}, "zero size or zero hash buffers can not be stored", false},
        {data, good, Fragment{0, 0, 10}, "zero size or zero hash buffers can not be stored", false},
        {data, good, Fragment{0, 262'145, 262'145},
         "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment", true},
        {data, good, Fragment{0, 12, 12}, "store_fragment buffer length mismatch: buffer 10 vs size_payload 12", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = rt.run(store_one(cases[i].payload, cases[i].address, cases[i].fragment, s, nullptr));
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ((*r).error().is<varn_error_set::kind::Oversized>(), cases[i].oversized);
        EXPECT_NE((*r).error().to_string().find(cases[i].text), std::string::npos) << (*r).error().to_string();
    }
    auto empty = rt.run(write_all({}, s, {}, part(1), ctx(1)));
    ASSERT_TRUE(empty && !*empty);
    EXPECT_NE((*empty).error().to_string().find("zero size or zero hash buffers can not be stored"), std::string::npos);
    EXPECT_EQ(s.store()->entry_count(), 0u);
}

// A remote that always asks to slow down: 61 calls, the waits on the runtime
// clock, then the fragment is kept locally without the remote bit.
TEST(WritePath, RemoteSlowDownIsRetriedSixtyTimesThenKeptLocally) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto remote = std::make_shared<FakeRemote>();
    remote->refuse_always(FakeRemote::Refusal::SlowDown);
    auto data = content_of(5000, 2);
    const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
    auto h = rt.spawn(store_one(data, a, Fragment{0, 5000, 5000}, s, remote));
    while (!h.is_finished()) {
        if (!rt.clock->advance_to_next()) std::this_thread::yield();
    }
    auto r = std::move(h).wait();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(remote->puts(), 61u);
    EXPECT_EQ((*r)->fragment.flags & QUERY_FLAG_REMOTE, 0u);
    auto got = s.store()->get(part(1), a, local::MatchFull);
    ASSERT_TRUE(got);
    EXPECT_NE(got->first.flags & FRAGMENT_FLAG_ZSTD, 0u);  // compressed on the way
}

TEST(WritePath, RemoteRefusalsOtherThanSlowDownAreNotRetried) {
    varn_testing::TestRuntime rt;
    for (auto refusal : {FakeRemote::Refusal::NotAuthorized, FakeRemote::Refusal::Disconnected}) {
        Store s = memory_store();
        auto remote = std::make_shared<FakeRemote>();
        remote->script(refusal);
        auto data = random_of(100, 3);  // stays raw
        const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
        auto r = rt.run(store_one(data, a, Fragment{0, 100, 100}, s, remote));
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(remote->puts(), 1u);
        auto got = s.store()->get(part(1), a, local::MatchFull);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second.size(), 100u);  // payload kept locally
        EXPECT_EQ(got->first.flags & QUERY_FLAG_REMOTE, 0u);
    }
    // Uploaded: the remote bit is stored and the local payload dropped
    // unless revision data asks for it.
    for (bool require : {false, true}) {
        Store s = memory_store();
        auto remote = std::make_shared<FakeRemote>();
        auto data = content_of(100, 4);
        const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
        auto r = rt.run(store_one(data, a, Fragment{0, 100, 100}, s, remote, nullptr, require));
        ASSERT_TRUE(r && *r);
        EXPECT_NE((*r)->fragment.flags & QUERY_FLAG_REMOTE, 0u);
        auto meta = s.store()->get_metadata(part(1), a, local::MatchFull);
        ASSERT_TRUE(meta);
        EXPECT_EQ((meta->first.flags & QUERY_FLAG_PAYLOAD) != 0, require);
        ASSERT_TRUE(remote->find(a));
    }
}

// Writers of one fragment that arrive while its leader waits (its upload
// was asked to slow down) run no store step of their own.
TEST(WritePath, ConcurrentWritersOfOneFragmentRunOneStoreStep) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto remote = std::make_shared<FakeRemote>();
    remote->script(FakeRemote::Refusal::SlowDown);
    auto data = content_of(20'000, 7);
    const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
    auto leader = rt.spawn(store_one(data, a, Fragment{0, 20'000, 20'000}, s, remote));
    rt.clock->wait_for_timers(1);  // the leader sleeps in its backoff
    std::vector<varn_base::runtime::JoinHandle<std::expected<StoredFragment, FragmentError>>> followers;
    for (int i = 0; i < 6; ++i) followers.push_back(rt.spawn(store_one(data, a, Fragment{0, 20'000, 20'000}, s, remote)));
    auto signal = write_tracker::lookup(s.store().get(), part(1), a);
    ASSERT_TRUE(signal);
    varn_testing::wait_until([&] { return signal->waiters() == 6; });
    rt.clock->advance(std::chrono::seconds(1));
    auto first = std::move(leader).wait();
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE((*first)->deduplicated);
    for (auto& f : followers) {
        auto r = std::move(f).wait();
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE((*r)->deduplicated);
    }
    EXPECT_EQ(remote->puts(), 2u);  // the refused one and the upload
}

// Many copies of one chunk waiting on one leader: after its signal each
// asks the store once and returns; none claims the key again (the copies
// would otherwise lead one after another, one round each).
TEST(WritePath, CopiesOfOneChunkClaimTheKeyOnceWhateverTheirNumber) {
    varn_testing::TestRuntime rt;
    for (const int copies : {1, 5, 32}) {
        SCOPED_TRACE(copies);
        Store s = memory_store();
        auto remote = std::make_shared<FakeRemote>();
        remote->script(FakeRemote::Refusal::SlowDown);
        auto data = content_of(4'000, 11);
        const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
        const uint64_t claims_before = write_tracker::leader_claims();
        auto leader = rt.spawn(store_one(data, a, Fragment{0, 4'000, 4'000}, s, remote));
        rt.clock->wait_for_timers(1);
        std::vector<varn_base::runtime::JoinHandle<std::expected<StoredFragment, FragmentError>>> followers;
        for (int i = 0; i < copies; ++i)
            followers.push_back(rt.spawn(store_one(data, a, Fragment{0, 4'000, 4'000}, s, remote)));
        auto signal = write_tracker::lookup(s.store().get(), part(1), a);
        ASSERT_TRUE(signal);
        varn_testing::wait_until([&] { return signal->waiters() == static_cast<size_t>(copies); });
        rt.clock->advance(std::chrono::seconds(1));
        auto first = std::move(leader).wait();
        ASSERT_TRUE(first && *first);
        for (auto& f : followers) {
            auto r = std::move(f).wait();
            ASSERT_TRUE(r && *r);
            EXPECT_TRUE((*r)->deduplicated);
            EXPECT_NE((*r)->fragment.flags & QUERY_FLAG_REMOTE, 0u);
        }
        EXPECT_EQ(write_tracker::leader_claims() - claims_before, 1u);
        EXPECT_EQ(remote->puts(), 2u);
    }
}

// A follower whose leader could not reach the remote does not take the
// leader's word for it: it leads an upload of its own.
TEST(WritePath, FollowerOfAFailedUploadUploadsItself) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto remote = std::make_shared<FakeRemote>();
    remote->script(FakeRemote::Refusal::SlowDown);
    remote->script(FakeRemote::Refusal::NotAuthorized);
    auto data = content_of(300, 8);
    const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
    auto leader = rt.spawn(store_one(data, a, Fragment{0, 300, 300}, s, remote));
    rt.clock->wait_for_timers(1);
    auto follower = rt.spawn(store_one(data, a, Fragment{0, 300, 300}, s, remote));
    auto signal = write_tracker::lookup(s.store().get(), part(1), a);
    ASSERT_TRUE(signal);
    varn_testing::wait_until([&] { return signal->waiters() == 1; });
    rt.clock->advance(std::chrono::seconds(1));
    auto l = std::move(leader).wait();
    auto f = std::move(follower).wait();
    ASSERT_TRUE(l && *l && f && *f);
    EXPECT_EQ((*l)->fragment.flags & QUERY_FLAG_REMOTE, 0u);
    EXPECT_TRUE(remote->find(a).has_value());
    auto meta = s.store()->get_metadata(part(1), a, local::MatchFull);
    ASSERT_TRUE(meta);
    EXPECT_NE(meta->first.flags & QUERY_FLAG_REMOTE, 0u);
}

TEST(WritePath, TrackedWritesReturnAtOnceAndTheTrackerKeepsTheFirstFailure) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    std::atomic<int> calls{0};
    auto tracker = std::make_shared<write_tracker::WriteTracker>([&](const Fragment&, bool) { calls.fetch_add(1); });
    auto bytes = content_of(700'000, 11);
    auto r = rt.run(write_all({}, s, bytes, part(1), ctx(1), nullptr, tracker));
    ASSERT_TRUE(r && *r);
    auto done = rt.run(await_all(std::move(tracker)));
    ASSERT_TRUE(done && *done);
    EXPECT_GE(calls.load(), 3);  // chunks and the list
    EXPECT_EQ(read_back(s, part(1), (*r)->address), bytes);

    // A second live handle is refused.
    auto t2 = std::make_shared<write_tracker::WriteTracker>();
    auto keep = t2;
    auto refused = rt.run(await_all(t2));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_NE((*refused).error().to_string().find("WriteTracker::await_all called while another Arc handle is live"),
              std::string::npos);
}

// A tracked follower checks the store after its leader: a leader that kept
// neither the payload nor the remote bit makes it fail.
TEST(WritePath, TrackedFollowerReportsALeaderThatStoredNothingUsable) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto data = content_of(300, 12);
    const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
    // An entry without payload and without the remote bit.
    ASSERT_TRUE(s.store()->put(part(1), a, local::Fragment{0, 300, 300}, std::nullopt, false));
    auto held = write_tracker::in_flight(s.store().get(), part(1), a);
    ASSERT_TRUE(std::holds_alternative<write_tracker::Leader>(held));
    auto tracker = std::make_shared<write_tracker::WriteTracker>();
    auto r = rt.run(store_one(data, a, Fragment{0, 300, 300}, s, nullptr, tracker));
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->deduplicated);
    std::get<write_tracker::Leader>(held).entry.release();
    auto done = rt.run(await_all(std::move(tracker)));
    ASSERT_TRUE(done && !*done);
    EXPECT_NE((*done).error().to_string().find("leader upload failed for " + a.to_text()), std::string::npos);
}

// What counts as already stored: a full entry; with the payload requirement
// only one that holds the payload; with a remote only one the remote holds.
TEST(WritePath, DedupDecisionFollowsPayloadAndRemoteNeeds) {
    varn_testing::TestRuntime rt;
    struct Case {
        bool require_payload;
        bool with_remote;
        bool expect_step;  // the store step ran (payload now stored)
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.require_payload << c.with_remote);
        Store s = memory_store();
        auto data = random_of(300, 21);
        const Address a{Hash::of(std::span<const uint8_t>(data)), {}};
        ASSERT_TRUE(s.store()->put(part(1), a, local::Fragment{0, 300, 300}, std::nullopt, false));
        auto remote = c.with_remote ? std::make_shared<FakeRemote>() : nullptr;
        auto r = rt.run(store_one(data, a, Fragment{0, 300, 300}, s, remote, nullptr, c.require_payload));
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE((*r)->deduplicated);  // a full entry was there either way
        auto meta = s.store()->get_metadata(part(1), a, local::MatchFull);
        ASSERT_TRUE(meta);
        const bool has_payload = (meta->first.flags & QUERY_FLAG_PAYLOAD) != 0;
        if (c.with_remote) {
            EXPECT_EQ(remote->puts(), 1u);
            EXPECT_NE(meta->first.flags & QUERY_FLAG_REMOTE, 0u);
        } else {
            EXPECT_EQ(has_payload, c.expect_step);
        }
    }
}

// The top list keeps its payload locally even when the remote holds it; the
// chunks follow the write's options.
TEST(WritePath, TopListKeepsItsPayloadLocally) {
    varn_testing::TestRuntime rt;
    Store s = memory_store();
    auto remote = std::make_shared<FakeRemote>();
    auto bytes = random_of(600'000, 31);
    auto r = rt.run(write_all({}, s, bytes, part(1), ctx(1), remote));
    ASSERT_TRUE(r && *r);
    auto top = s.store()->get_metadata(part(1), (*r)->address, local::MatchFull);
    ASSERT_TRUE(top);
    EXPECT_NE(top->first.flags & QUERY_FLAG_PAYLOAD, 0u);
    EXPECT_NE(top->first.flags & QUERY_FLAG_REMOTE, 0u);
    auto list = s.store()->get(part(1), (*r)->address, local::MatchFull);
    ASSERT_TRUE(list);
    FragmentListView v(list->second.span());
    auto chunk = s.store()->get_metadata(part(1), Address{v.hash(0), ctx(1)}, local::MatchFull);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->first.flags & QUERY_FLAG_PAYLOAD, 0u);  // uploaded, not revision data
    EXPECT_EQ(remote->stored(), v.size() + 1);
}

// A working file streamed through a few windows gets the address the same
// bytes get as one buffer: cuts across window edges, the carried bytes, the
// last window, a single fragment, fixed chunks; also when the memory
// pool holds little more than one window.
TEST(WritePath, FileStreamedInWindowsGetsTheAddressOfItsBytes) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    struct Case {
        size_t size;
        uint64_t fixed;
        bool tight_pool;
    };
    const size_t window = INGEST_WINDOW_BYTES;
    for (const Case c : {Case{1, 0, false}, Case{262'144, 0, false}, Case{262'145, 0, false},
                         Case{window - 1, 0, false}, Case{window, 0, false}, Case{window + 1, 0, false},
                         Case{3 * window + 123'457, 0, false}, Case{3 * window + 123'457, 65'536, false},
                         Case{2 * window + 5, 100'000, false}, Case{3 * window + 9'999, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.size << " fixed " << c.fixed << " tight " << c.tight_pool);
        auto bytes = content_of(c.size, static_cast<uint32_t>(c.size + c.fixed));
        const auto path = dir.path() / "work.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        WriteOptions o;
        o.fixed_chunk_size = c.fixed;
        auto whole = rt.run(write_all(o, memory_store(), bytes, part(1), ctx(2)));
        ASSERT_TRUE(whole && *whole);

        concurrency::PermitPools pools;
        std::optional<varn_base::sync::OwnedSemaphorePermit> held;
        if (c.tight_pool) {
            auto sem = pools.memory_permits();
            const size_t keep = buffer_permits(window) * 9 / 8;
            held = *varn_base::sync::Semaphore::try_acquire_owned(sem, sem->available_permits() - keep);
        }
        Store s = memory_store();
        auto streamed = rt.run(write_file(o, s, path, part(1), ctx(2), nullptr, nullptr, pools));
        ASSERT_TRUE(streamed && *streamed) << (streamed && !*streamed ? (*streamed).error().to_string() : "");
        EXPECT_EQ((*streamed)->address, (*whole)->address);
        EXPECT_EQ((*streamed)->fragment.size_content, c.size);
        EXPECT_EQ(read_back(s, part(1), (*streamed)->address), bytes);
        auto again = rt.run(write_file(o, s, path, part(1), ctx(2), nullptr, nullptr, pools));
        ASSERT_TRUE(again && *again);
        EXPECT_TRUE((*again)->deduplicated);
    }
}

TEST(WritePath, FileThatCannotBeReadNamesItsPath) {
    varn_testing::TestRuntime rt;
    varn_testing::TempDir dir;
    const auto missing = dir.path() / "gone.bin";
    auto r = rt.run(write_file(WriteOptions{}, memory_store(), missing, part(1), ctx(1), nullptr, nullptr));
    ASSERT_TRUE(r && !*r);
    EXPECT_NE((*r).error().to_string().find("read file: " + missing.string()), std::string::npos)
        << (*r).error().to_string();
    WriteOptions too_big;
    too_big.fixed_chunk_size = 300'000;
    const auto present = dir.path() / "here.bin";
    std::ofstream(present) << "x";
    auto refused = rt.run(write_file(too_big, memory_store(), present, part(1), ctx(1), nullptr, nullptr));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_TRUE((*refused).error().template is<varn_error_set::kind::Oversized>());
}
