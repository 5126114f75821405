// The fragment read path against the local store (in memory) and the fake
// remote: round trips with the write path into buffers, slices, streams and
// files; range reads; list checks and depth limits; corrupt local copies
// replaced from the remote; heals; retry bounds on the manual clock; file
// reads that fail half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "varn_base/join.hpp"
#include "varn_base/log.hpp"
#include "varn_storage/compress.hpp"
#include "varn_storage/defragment.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/read.hpp"
#include "varn_storage/write.hpp"
#include "varn_storage/write_tracker.hpp"
#include "varn_testing/fake_remote.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/memory_store.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage;
using namespace varn_storage::read;
using testing::HasSubstr;
using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::Task;
using varn_testing::FakeRemote;

namespace {

namespace kind = varn_error_set::kind;

Partition part(uint8_t b) { return varn_testing::partition_of(b); }
AddressContext ctx(uint8_t b) { return varn_testing::context_of(b); }
Store memory_store() { return varn_testing::memory_immutable_store(); }

std::vector<uint8_t> random_of(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : (rng() % 4));
    return v;
}

// Messages of the host log, captured for the tests that look at them.
std::mutex log_mu;
std::vector<std::pair<uint32_t, std::string>> log_lines;
void capture(uint32_t level, const char*, size_t, const char* message, size_t len) {
    std::lock_guard lk(log_mu);
    log_lines.emplace_back(level, std::string(message, len));
}
struct LogCapture {
    LogCapture() {
        std::lock_guard lk(log_mu);
        log_lines.clear();
        varn_base::log::install(&capture, varn_base::log::kDebug);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    std::vector<std::pair<uint32_t, std::string>> lines() {
        std::lock_guard lk(log_mu);
        return log_lines;
    }
};

class ReadPath : public testing::Test {
protected:
    template <class T>
    T run(Task<T> t) {
        auto r = rt.run(std::move(t));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    // Runs `t` while moving the manual clock past every sleep it takes.
    template <class T>
    T run_with_clock(Task<T> t) {
        auto handle = rt.spawn(std::move(t));
        while (!handle.is_finished())
            if (!rt.clock->advance_to_next()) std::this_thread::yield();
        auto r = std::move(handle).wait();
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    Address write(const std::vector<uint8_t>& content, uint64_t fixed_chunk = 0, Store* into = nullptr) {
        write::WriteOptions o;
        o.fixed_chunk_size = fixed_chunk;
        auto stored = run(write::write_buffer(o, into ? *into : store, Bytes::copy_of(content), p, c, nullptr,
                                              nullptr, std::nullopt));
        EXPECT_TRUE(stored.has_value());
        return stored->address;
    }
    // Stores one fragment as given, bypassing the write path.
    Address put(std::span<const uint8_t> payload, uint32_t flags, uint64_t size_content) {
        Address a{Hash::of(payload), c};
        auto done = store.store()->put(p, a, local::Fragment{flags, static_cast<uint32_t>(payload.size()), size_content},
                                       Bytes::copy_of(payload), true);
        EXPECT_TRUE(done.has_value());
        return a;
    }
    Address put_list(std::vector<FragmentListEntry> entries, uint64_t covered) {
        auto bytes = encode_list(entries);
        return put(bytes, FRAGMENT_FLAG_LIST, covered);
    }

    std::expected<Bytes, FragmentError> buffer(Address a, std::optional<Range> range = std::nullopt,
                                               ReadOptions o = {}) {
        return run(read_into_buffer(o, store, remote, p, a, range));
    }
    std::expected<std::vector<uint8_t>, FragmentError> file(Address a, const std::filesystem::path& target,
                                                            ReadOptions o = {}) {
        auto r = run(read_into_file(o, store, target, ".~varntemp", p, a, remote));
        if (!r) return std::unexpected(std::move(r.error()));
        std::ifstream in(target, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // The items of a stream and the size the read announced.
    std::pair<std::vector<uint8_t>, uint64_t> stream(Address a, size_t capacity = 4) {
        auto [tx, rx] = varn_base::sync::mpsc::channel<Bytes>(capacity);
        auto size = run(read_stream(store, remote, p, a, ReadOptions{}, std::move(tx)));
        EXPECT_TRUE(size.has_value());
        std::vector<uint8_t> got;
        auto rx_shared = std::make_shared<decltype(rx)>(std::move(rx));
        auto drain = [](std::shared_ptr<varn_base::sync::mpsc::Receiver<Bytes>> r,
                        std::vector<uint8_t>* out) -> Task<void> {
            while (auto item = co_await r->recv()) out->insert(out->end(), item->data(), item->data() + item->size());
        };
        run(drain(rx_shared, &got));
        return {got, size.value_or(0)};
    }

    // Copies the fragment tree under `at` from `from` to the fake remote; for
    // a list, its plain payload and a header for it come back.
    std::optional<std::pair<Fragment, Bytes>> mirror_to_remote(const Store& from, const Address& at) {
        auto got = from.store()->get(p, at, local::MatchFull);
        EXPECT_TRUE(got.has_value());
        if (!got) return std::nullopt;
        const Fragment f{got->first.flags, got->first.size_payload, got->first.size_content};
        fake->insert(at, FragmentData{f, got->second});
        if (!is_list(f)) return std::nullopt;
        auto plain = is_compressed(f) ? compress::decompress_new(f, got->second.span())->payload : got->second;
        FragmentListView v(plain.span());
        for (size_t i = 0; i < v.size(); ++i) mirror_to_remote(from, Address{v.hash(i), c});
        return std::pair{Fragment{FRAGMENT_FLAG_LIST, static_cast<uint32_t>(plain.size()), f.size_content}, plain};
    }

    varn_testing::TestRuntime rt;
    Store store = memory_store();
    std::shared_ptr<FakeRemote> fake = std::make_shared<FakeRemote>();
    Remote remote = fake;
    Partition p = part(1);
    AddressContext c = ctx(7);
    varn_testing::TempDir dir;
};

std::vector<uint8_t> slice_of(const std::vector<uint8_t>& v, uint64_t s, uint64_t e) {
    return {v.begin() + static_cast<ptrdiff_t>(s), v.begin() + static_cast<ptrdiff_t>(e)};
}

// ------------------------------------------------------------ round trips

TEST_F(ReadPath, EveryReadGivesBackWhatWasWritten) {
    struct Case {
        size_t size;
        uint64_t fixed_chunk;
    };
    // One fragment, the threshold, just past it, content-defined chunks, and
    // a list of lists (more than 6,553 chunks).
    for (auto [size, chunk] : {Case{1, 0}, Case{1000, 0}, Case{262'144, 0}, Case{262'145, 0},
                               Case{3'000'000, 0}, Case{7000 * 64 + 17, 64}}) {
        SCOPED_TRACE(size);
        const auto content = random_of(size, static_cast<uint32_t>(size));
        const Address a = write(content, chunk);

        auto whole = buffer(a);
        ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
        EXPECT_EQ(whole->to_vector(), content);

        std::vector<uint8_t> slice(size);
        auto filled = run(read_into_slice({}, store, remote, p, a, slice));
        ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
        EXPECT_EQ(slice, content);

        auto written = file(a, dir.path() / "out.bin");
        ASSERT_TRUE(written.has_value()) << written.error().to_string();
        EXPECT_EQ(*written, content);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.bin.~varntemp"));

        auto [streamed, announced] = stream(a);
        EXPECT_EQ(announced, size);
        EXPECT_EQ(streamed, content);
    }
}

TEST_F(ReadPath, RangesAreClampedToTheContent) {
    const auto content = random_of(1'500'000, 3);
    const Address a = write(content);
    const Address single = write(random_of(5000, 4));
    struct Case {
        uint64_t start, end;
        uint64_t want_start, want_end;
    };
    for (const Address& addr : {a, single}) {
        const uint64_t n = addr == a ? content.size() : 5000;
        const auto whole = buffer(addr)->to_vector();
        for (auto [s, e, ws, we] : {Case{10, 5, 0, 0}, Case{n, n + 100, 0, 0}, Case{n - 10, n + 100, n - 10, n},
                                    Case{0, 1, 0, 1}, Case{1234, 4321, 1234, 4321}, Case{n / 2, n, n / 2, n}}) {
            SCOPED_TRACE(testing::Message() << s << ".." << e << " of " << n);
            auto got = buffer(addr, Range{s, e});
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->to_vector(), slice_of(whole, ws, we));
        }
    }
}

TEST_F(ReadPath, SizeLimitAndSliceLength) {
    const Address a = write(random_of(1000, 5));
    ReadOptions o;
    o.max_size = 999;
    auto over = buffer(a, Range{0, 10}, o);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().is<kind::Oversized>());
    EXPECT_THAT(over.error().to_string(), HasSubstr("fragment size_content 1000 exceeds caller-supplied max 999"));
    o.max_size = 1000;
    EXPECT_TRUE(buffer(a, std::nullopt, o).has_value());

    std::vector<uint8_t> short_slice(10, 0xEE);
    auto wrong = run(read_into_slice({}, store, remote, p, a, short_slice));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_THAT(wrong.error().to_string(), HasSubstr("unexpected size: slice 10 vs range 1000"));
    EXPECT_EQ(short_slice, std::vector<uint8_t>(10, 0xEE));  // untouched
}

TEST_F(ReadPath, ZeroAddressIsEmptyContentWithoutAnyStore) {
    const Address zero{Hash{}, c};
    ReadOptions nothing;
    nothing.use_local = nothing.use_remote = false;
    auto got = run(read_fragments(nothing, store, p, zero, remote));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fragment.size_content, 0u);
    EXPECT_TRUE(got->payload.empty());
    EXPECT_EQ(fake->gets(), 0u);

    std::ofstream(dir.path() / "zero") << "old content";
    auto written = run(read_into_file({}, store, dir.path() / "zero", ".~varntemp", p, zero, remote));
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->metadata.has_value());
    EXPECT_EQ(written->metadata->st_size, 0);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "zero"), 0u);
}

// ------------------------------------------------------------ list checks

TEST_F(ReadPath, BufferDepthLimit) {
    const std::vector<uint8_t> leaf(10, 'x');
    Address a = put(leaf, 0, 10);
    std::vector<Address> levels;
    for (int i = 0; i < 18; ++i) levels.push_back(a = put_list({{a.hash, 0}}, 10));
    // 17 list levels are read; the 18th would be reassembled at depth 17.
    auto ok = buffer(levels[16]);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->to_vector(), leaf);
    auto deep = buffer(levels[17]);
    ASSERT_FALSE(deep.has_value());
    EXPECT_THAT(deep.error().to_string(), HasSubstr("defragment recursion depth exceeded"));
}

TEST_F(ReadPath, TreeDepthLimitOfFileAndStreamReads) {
    const std::vector<uint8_t> leaf(10, 'y');
    Address a = put(leaf, 0, 10);
    std::vector<Address> levels;
    for (int i = 0; i < 11; ++i) levels.push_back(a = put_list({{a.hash, 0}}, 10));
    auto ok = file(levels[9], dir.path() / "ten");
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(*ok, leaf);
    auto deep = file(levels[10], dir.path() / "eleven");
    ASSERT_FALSE(deep.has_value());
    EXPECT_THAT(deep.error().to_string(), HasSubstr("fragment tree recursion depth exceeded 8"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "eleven..~varntemp"));
}

TEST_F(ReadPath, BrokenListsFailEveryRead) {
    const std::vector<uint8_t> a_bytes(100, 'a'), b_bytes(100, 'b');
    const Address la = put(a_bytes, 0, 100), lb = put(b_bytes, 0, 100);
    struct Case {
        const char* name;
        Address list;
    };
    // A child list covering 0..100 and one starting at 150: 50 bytes that no
    // leaf holds. And a first child list without entries.
    const Address first = put_list({{la.hash, 0}}, 100);
    const Address second = put_list({{lb.hash, 150}}, 100);
    const Address empty_child = put(std::vector<uint8_t>(39, 0), FRAGMENT_FLAG_LIST, 100);
    const Case cases[] = {
        {"entries out of order", put_list({{la.hash, 0}, {lb.hash, 200}, {la.hash, 100}}, 300)},
        {"entry longer than its leaf", put_list({{la.hash, 0}, {lb.hash, 150}}, 250)},
        {"child windows with a gap", put_list({{first.hash, 0}, {second.hash, 150}}, 250)},
        {"empty first child list", put_list({{empty_child.hash, 0}, {first.hash, 0}}, 100)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(buffer(k.list).has_value());
        std::ofstream(dir.path() / "target") << "keep me";
        EXPECT_FALSE(file(k.list, dir.path() / "target").has_value());
        std::ifstream in(dir.path() / "target");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
        auto [got, announced] = stream(k.list);
        EXPECT_LT(got.size(), announced);  // the consumer sees the stream fall short
    }
}

TEST_F(ReadPath, ImpossibleSizeFailsCleanly) {
    const std::vector<uint8_t> leaf(100, 'l');
    const Address list = put_list({{put(leaf, 0, 100).hash, 0}}, uint64_t{1} << 62);
    auto got = buffer(list);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<kind::Oversized>()) << got.error().to_string();
    std::vector<uint8_t> slice(100);
    EXPECT_FALSE(run(read_into_slice({}, store, remote, p, list, slice)).has_value());
}

TEST_F(ReadPath, WindowEndingOnAnEntryDoesNotLoadIt) {
    const std::vector<uint8_t> a_bytes(100, 'a'), b_bytes(150, 'b');
    const Address la = put(a_bytes, 0, 100);
    const Address missing{Hash::of(b_bytes), c};  // never stored
    const Address list = put_list({{la.hash, 0}, {missing.hash, 100}}, 250);
    ReadOptions local_only;
    local_only.use_remote = false;
    auto got = buffer(list, Range{20, 100}, local_only);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->to_vector(), std::vector<uint8_t>(80, 'a'));
    auto more = buffer(list, Range{20, 101}, local_only);
    ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(more.error().is<kind::AddressNotFound>());
}

// ------------------------------------------------------------ sources

TEST_F(ReadPath, CorruptLocalCopyIsReplacedFromTheRemote) {
    const auto content = random_of(4000, 9);
    const Address a = write(content);
    auto stored = store.store()->get(p, a, local::MatchFull);
    ASSERT_TRUE(stored.has_value());
    fake->insert(a, FragmentData{Fragment{stored->first.flags, stored->first.size_payload, stored->first.size_content},
                                 stored->second});
    auto bad = stored->second.to_vector();
    bad[bad.size() / 2] ^= 0xFF;
    ASSERT_TRUE(store.store()->put(p, a, stored->first, Bytes::from_vector(std::move(bad)), true).has_value());

    LogCapture log;
    auto got = buffer(a);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->to_vector(), content);
    EXPECT_EQ(fake->gets(), 1u);
    bool logged = false;
    for (auto& [level, text] : log.lines())
        if (level == varn_base::log::kDebug && text.find("Fragment " + a.to_text() + " failed") == 0) logged = true;
    EXPECT_TRUE(logged);

    // The good copy was forced over the bad one: the next read stays local.
    auto again = buffer(a);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fake->gets(), 1u);

    // Without a remote a corrupt copy reads as missing.
    auto flipped = store.store()->get(p, a, local::MatchFull)->second.to_vector();
    flipped[0] ^= 0xFF;
    ASSERT_TRUE(store.store()->put(p, a, stored->first, Bytes::from_vector(std::move(flipped)), true).has_value());
    auto offline = run(read_into_buffer({}, store, nullptr, p, a, std::nullopt));
    ASSERT_FALSE(offline.has_value());
    EXPECT_TRUE(offline.error().is<kind::AddressNotFound>());
}

TEST_F(ReadPath, RemoteFetchMarksAndKeepsAsAsked) {
    const auto content = random_of(3000, 11);
    Store elsewhere = memory_store();
    const Address a = write(content, 0, &elsewhere);
    auto stored = elsewhere.store()->get(p, a, local::MatchFull);
    const Fragment header{stored->first.flags, stored->first.size_payload, stored->first.size_content};
    fake->insert(a, FragmentData{header, stored->second});

    ReadOptions o;
    o.decompress = false;
    auto got = run(read_fragments(o, store, p, a, remote));
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->fragment.flags & QUERY_FLAG_REMOTE, 0u);
    EXPECT_FALSE(store.store()->get(p, a, local::MatchFull).has_value());  // not kept

    o.keep_fetched = true;
    ASSERT_TRUE(run(read_fragments(o, store, p, a, remote)).has_value());
    EXPECT_TRUE(store.store()->get(p, a, local::MatchFull).has_value());
}

TEST_F(ReadPath, ExactPartitionSkipsCopiesOfOtherPartitions) {
    const auto content = random_of(2000, 12);
    write::WriteOptions wo;
    auto stored = run(write::write_buffer(wo, store, Bytes::copy_of(content), part(2), c, nullptr, nullptr, std::nullopt));
    const Address a = stored->address;
    ReadOptions o;
    o.use_remote = false;
    EXPECT_TRUE(run(read_fragments(o, store, p, a, remote)).has_value());
    o.exact_partition = true;
    auto exact = run(read_fragments(o, store, p, a, remote));
    ASSERT_FALSE(exact.has_value());
    EXPECT_TRUE(exact.error().is<kind::AddressNotFound>());
}

TEST_F(ReadPath, HealOfACorruptRemoteCopy) {
    // Kept uncompressed on the remote, so that a flipped byte fails the hash.
    const auto content = random_of(3000, 13);
    const Address a{Hash::of(content), c};
    const Fragment header{0, 3000, 3000};
    struct Case {
        const char* name;
        bool allow;
        size_t stays_corrupt;
        bool succeeds;
        std::vector<uint32_t> levels;
    };
    const Case cases[] = {
        {"healed", true, 0, true, {varn_base::log::kWarn, varn_base::log::kDebug}},
        {"heal refused", false, 0, false, {varn_base::log::kWarn, varn_base::log::kError}},
        {"still corrupt", true, 1, false, {varn_base::log::kWarn, varn_base::log::kDebug, varn_base::log::kError}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = std::make_shared<FakeRemote>();
        f->insert(a, FragmentData{header, Bytes::copy_of(content)});
        f->corrupt(a, k.stays_corrupt);
        f->allow_heal(k.allow);
        LogCapture log;
        auto got = run(read_fragments({}, store, p, a, f));
        EXPECT_EQ(got.has_value(), k.succeeds);
        if (got) {
            EXPECT_EQ(got->payload.to_vector(), content);
        } else {
            EXPECT_THAT(got.error().to_string(), HasSubstr("fragment hash mismatch, got "));
        }
        EXPECT_EQ(f->verifies(), 1u);
        std::vector<uint32_t> levels;
        for (auto& [level, text] : log.lines()) levels.push_back(level);
        EXPECT_EQ(levels, k.levels);
    }
}

TEST_F(ReadPath, RemoteRetryBounds) {
    const Address a{Hash::of(std::vector<uint8_t>{1, 2, 3}), c};
    struct Case {
        FakeRemote::Refusal refusal;
        size_t gets, resets;
        bool (*is)(const FragmentError&);
    };
    const Case cases[] = {
        {FakeRemote::Refusal::SlowDown, 61, 0, [](const FragmentError& e) { return e.is<kind::SlowDown>(); }},
        {FakeRemote::Refusal::NotConnected, 6, 5, [](const FragmentError& e) { return e.is<kind::NotConnected>(); }},
        {FakeRemote::Refusal::NotAuthorized, 6, 5, [](const FragmentError& e) { return e.is<kind::NotConnected>(); }},
        {FakeRemote::Refusal::Disconnected, 1, 0, [](const FragmentError& e) { return e.is<kind::Disconnected>(); }},
        {FakeRemote::Refusal::NotFound, 1, 0, [](const FragmentError& e) { return e.is<kind::AddressNotFound>(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.refusal));
        auto f = std::make_shared<FakeRemote>();
        f->refuse_always(k.refusal);
        auto got = run_with_clock(read_fragments({}, store, p, a, f));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(k.is(got.error())) << got.error().to_string();
        EXPECT_EQ(f->gets(), k.gets);
        EXPECT_EQ(f->resets(), k.resets);
    }
    EXPECT_EQ(remote_fetches_in_flight().load(), 0u);
}

TEST_F(ReadPath, ReadWaitsForAWriteOfTheSameFragment) {
    const auto content = random_of(3000, 15);
    const Address a{Hash::of(content), c};
    auto claim = write_tracker::in_flight(store.store().get(), p, a);
    ASSERT_TRUE(std::holds_alternative<write_tracker::Leader>(claim));
    auto signal = write_tracker::lookup(store.store().get(), p, a);
    ReadOptions local_only;
    local_only.use_remote = false;
    auto reading = rt.spawn(read_fragments(local_only, store, p, a, remote));
    varn_testing::wait_until([&] { return signal->waiters() == 1 || reading.is_finished(); });
    ASSERT_FALSE(reading.is_finished());
    // The write's local put lands, then its entry goes: the read finds it.
    ASSERT_TRUE(store.store()
                    ->put(p, a, local::Fragment{0, 3000, 3000}, Bytes::copy_of(content), false)
                    .has_value());
    EXPECT_FALSE(reading.is_finished());
    std::get<write_tracker::Leader>(claim).entry.release();
    auto got = std::move(reading).wait();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->payload.to_vector(), content);
}

TEST_F(ReadPath, MissingEverywhereIsAddressNotFoundOfTheRequest) {
    const Address a{Hash::of(std::vector<uint8_t>{9}), c};
    auto got = run(read_fragments({}, store, p, a, remote));
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(got.error().is<kind::AddressNotFound>());
    EXPECT_THAT(got.error().to_string(), HasSubstr(a.to_text()));
}

// ------------------------------------------------------------ files

TEST_F(ReadPath, TemporaryNames) {
    struct Case {
        const char* target;
        const char* temporary;
    };
    for (auto [t, want] : {Case{"dir/model.fbx", "dir/model.fbx.~varntemp"},
                           Case{"dir/archive.tar.gz", "dir/archive.tar.gz.~varntemp"},
                           Case{"dir/Makefile", "dir/Makefile..~varntemp"},
                           Case{"dir/.editorconfig", "dir/.editorconfig..~varntemp"}, Case{"a", "a..~varntemp"}})
        EXPECT_EQ(temporary_path(t, ".~varntemp"), std::filesystem::path(want));
}

ssize_t failing_pwrite(int, const void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

TEST_F(ReadPath, FailedWriterLeavesTargetAndNoTemporaryFile) {
    const auto content = random_of(900'000, 21);
    const Address a = write(content);
    const auto target = dir.path() / "Makefile";
    std::ofstream(target) << "previous";
    const FileOps failing{&failing_pwrite};
    auto got = run_with_clock(read_into_file({}, store, target, ".~varntemp", p, a, remote, failing));
    ASSERT_FALSE(got.has_value());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Makefile..~varntemp"));
}

// Fails every second write (EIO) until four have failed, and writes at most
// 10,000 bytes per call: batches fail part-way and are written again.
std::atomic<int> flaky_calls{0};
ssize_t flaky_pwrite(int fd, const void* data, size_t size, off_t offset) {
    const int call = flaky_calls.fetch_add(1);
    if (call % 2 == 1 && call < 8) {
        errno = EIO;
        return -1;
    }
    return ::pwrite(fd, data, std::min<size_t>(size, 10'000), offset);
}

TEST_F(ReadPath, WritesThatFailPartWayAreRetriedIntoAWholeFile) {
    const auto content = random_of(2'000'000, 23);
    const Address a = write(content, 65'536);
    const auto target = dir.path() / "retried.bin";
    flaky_calls = 0;
    const FileOps flaky{&flaky_pwrite};
    auto got = run_with_clock(read_into_file({}, store, target, ".~varntemp", p, a, remote, flaky));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_GE(flaky_calls.load(), 8);
}

// A link planted at the target is replaced by the file on both roads; the
// file it points to is never written.
TEST_F(ReadPath, LinkAtTheTargetIsReplacedNeverWrittenThrough) {
    const auto outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "keep me";
    const auto single = random_of(3000, 31);
    const auto list = random_of(900'000, 32);
    const Address single_address = write(single);
    const Address list_address = write(list);
    struct Case {
        const char* name;
        Address address;
        const std::vector<uint8_t>* content;
        bool direct_write;
    };
    for (const auto& c : {Case{"single", single_address, &single, false},
                          Case{"list-direct", list_address, &list, true}}) {
        SCOPED_TRACE(c.name);
        const auto target = dir.path() / c.name;
        std::filesystem::create_symlink(outside, target);
        ReadOptions o;
        o.direct_write = c.direct_write;
        auto got = file(c.address, target, o);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, *c.content);
        EXPECT_FALSE(std::filesystem::is_symlink(target));
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    }
    // A FIFO at the target fails (after the retries) instead of hanging.
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto failed = run_with_clock(read_into_file({}, store, fifo, ".~varntemp", p, single_address, remote));
    EXPECT_FALSE(failed.has_value());
}

TEST_F(ReadPath, LeftoverTemporaryFileIsReusedAndDirectWriteWritesInPlace) {
    const auto content = random_of(700'000, 22);
    const Address a = write(content);
    const auto target = dir.path() / "big.bin";
    std::ofstream(dir.path() / "big.bin.~varntemp") << std::string(2'000'000, 'z');
    auto got = file(a, target);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, content);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "big.bin.~varntemp"));

    std::ofstream(target) << std::string(2'000'000, 'q');
    ReadOptions in_place;
    in_place.direct_write = true;
    in_place.sync_data = true;
    auto direct = file(a, target, in_place);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, content);
}

// ------------------------------------------------------------ streams

TEST_F(ReadPath, StreamWithoutConsumer) {
    const Address single = write(random_of(1000, 41));
    const Address list = write(random_of(800'000, 42));
    LogCapture log;
    for (const Address& a : {single, list}) {
        auto [tx, rx] = varn_base::sync::mpsc::channel<Bytes>(1);
        rx = varn_base::sync::mpsc::Receiver<Bytes>(nullptr);  // the consumer is gone
        auto r = run(read_stream(store, remote, p, a, ReadOptions{}, std::move(tx)));
        if (a == single) {
            ASSERT_FALSE(r.has_value());
            EXPECT_THAT(r.error().to_string(), HasSubstr("stream send failed"));
        } else {
            EXPECT_TRUE(r.has_value());  // the list streams in the background
        }
    }
    varn_base::runtime::background::drain();
    size_t warned = 0;
    for (auto& [level, text] : log.lines())
        if (level == varn_base::log::kWarn && text.starts_with("error while defragmenting during read_stream: "))
            ++warned;
    EXPECT_EQ(warned, 1u);
}

TEST_F(ReadPath, SlowConsumerHoldsBackTheLoads) {
    // 40 leaves of 64 KiB, fetched from the remote so that loads can be
    // counted; the memory budget leaves room for 4 leaves at once.
    const auto content = random_of(40 * 65'536, 31);
    Store elsewhere = memory_store();
    const Address a = write(content, 65'536, &elsewhere);
    mirror_to_remote(elsewhere, a);

    concurrency::PermitPools pools;
    auto sem = pools.memory_permits();
    const size_t budget = 4 * buffer_permits(65'536);
    auto held = varn_base::sync::Semaphore::try_acquire_owned(sem, sem->available_permits() - budget);
    ASSERT_TRUE(held.has_value());

    auto [tx, rx] = varn_base::sync::mpsc::channel<Bytes>(1);
    ReadOptions o;
    o.use_local = false;
    const size_t gets_before = fake->gets();
    auto size = run(read_stream(store, remote, p, a, o, std::move(tx), pools));
    ASSERT_TRUE(size.has_value());
    auto rx_shared = std::make_shared<decltype(rx)>(std::move(rx));
    auto next = [](std::shared_ptr<varn_base::sync::mpsc::Receiver<Bytes>> r) -> Task<std::optional<Bytes>> {
        co_return co_await r->recv();
    };
    std::vector<uint8_t> got;
    size_t delivered = 0, most_ahead = 0;
    for (;;) {
        auto item = run(next(rx_shared));
        if (!item) break;
        ++delivered;
        got.insert(got.end(), item->data(), item->data() + item->size());
        const size_t loaded = fake->gets() - gets_before;
        most_ahead = std::max(most_ahead, loaded - std::min(loaded, delivered));
    }
    EXPECT_EQ(got, content);
    // Fetched but not yet delivered: the budget's 4 leaves, the one in the
    // channel, the list itself and the first leaf the walk reads to learn the
    // tree's shape. Loads that ran ahead of the consumer would reach 40.
    EXPECT_LE(most_ahead, 7u);
}

// A writer that waits, at its first write, until the loads stop (the memory
// pool has a waiter) or every leaf is loaded, and counts the leaves loaded
// but not yet written at each write.
struct SlowWriter {
    FakeRemote* remote = nullptr;
    std::shared_ptr<varn_base::sync::Semaphore> pool;
    size_t gets_before = 0, leaves = 0;
    std::atomic<size_t> written{0}, most_ahead{0};
};
SlowWriter* slow_writer = nullptr;
ssize_t slow_pwrite(int fd, const void* data, size_t size, off_t offset) {
    SlowWriter& w = *slow_writer;
    if (w.written == 0)
        varn_testing::wait_until([&] { return w.pool->queued() > 0 || w.remote->gets() - w.gets_before > w.leaves; });
    const size_t loaded = w.remote->gets() - w.gets_before;
    const size_t done = w.written.fetch_add(1);
    w.most_ahead = std::max(w.most_ahead.load(), loaded - std::min(loaded, done));
    return ::pwrite(fd, data, size, offset);
}

TEST_F(ReadPath, SlowWriterHoldsBackTheLoadsOfAFileRead) {
    // 40 leaves of 64 KiB on the remote; the memory budget leaves room for 4
    // leaves at once, and a leaf keeps its permits until it is written.
    const auto content = random_of(40 * 65'536, 32);
    Store elsewhere = memory_store();
    const Address a = write(content, 65'536, &elsewhere);
    const auto top = mirror_to_remote(elsewhere, a);
    ASSERT_TRUE(top.has_value());

    concurrency::PermitPools pools;
    auto sem = pools.memory_permits();
    const size_t budget = 4 * buffer_permits(65'536);
    auto held = varn_base::sync::Semaphore::try_acquire_owned(sem, sem->available_permits() - budget);
    ASSERT_TRUE(held.has_value());

    SlowWriter writer;
    writer.remote = fake.get();
    writer.pool = sem;
    writer.gets_before = fake->gets();
    writer.leaves = 40;
    slow_writer = &writer;
    const auto target = dir.path() / "slow.bin";
    const int fd = ::open(target.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto file = std::make_shared<defragment::OutputFile>(fd);
    ReadOptions o;
    o.use_local = false;
    auto done = run(defragment::defragment_to_file(o, file, FileOps{&slow_pwrite}, store, top->second, p, a,
                                                   top->first, remote, pools));
    slow_writer = nullptr;
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    file.reset();
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), content);
    // Loaded but not written: the budget's 4 leaves. Loads that ran ahead of
    // the writer would reach 40.
    EXPECT_GE(writer.written.load(), 1u);
    EXPECT_LE(writer.most_ahead.load(), 5u);
    EXPECT_EQ(sem->available_permits(), budget);
}

}  // namespace
