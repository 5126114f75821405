// The repository handle: store choice and caching, the remote slot and
// derived contexts, flush and release, the error relay and instance ids.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "varn/events.hpp"
#include "varn/execution_context.hpp"
#include "varn_base/log.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task_local.hpp"
#include "varn_revision/history/side_task.hpp"
#include "varn_revision/relay/relay.hpp"
#include "varn_revision/repository/context.hpp"
#include "varn_revision/repository/stores.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"
#include "log_capture.hpp"

using namespace varn_revision;
using namespace varn_revision::repository;
using varn_base::Task;
using varn_testing::TestRuntime;
namespace kind = varn_error_set::kind;
namespace fs = std::filesystem;

namespace {

// Captures the host log at debug level while it lives.
struct LogCapture : log_capture::HostLogCapture {
    std::vector<log_capture::Line> lines() const { return taken(); }
};

struct Counts {
    std::atomic<int> immutable{0};
    std::atomic<int> mutable_store{0};
};

StoreOpeners counting(std::shared_ptr<Counts> counts) {
    StoreOpeners base = StoreOpeners::local();
    StoreOpeners o = base;
    o.immutable = [base, counts](std::optional<fs::path> root, config::MaintenanceSettings s, bool verify) {
        counts->immutable.fetch_add(1);
        return base.immutable(std::move(root), s, verify);
    };
    o.mutable_store = [base, counts](std::optional<fs::path> root, ImmutableStore immutable) {
        counts->mutable_store.fetch_add(1);
        return base.mutable_store(std::move(root), std::move(immutable));
    };
    return o;
}

struct Opened {
    ImmutableStore immutable{nullptr};
    std::optional<MutableStoreObject> mutable_store;
};

Task<std::expected<Opened, EngineError>> open_both(fs::path engine_folder, StoreOpeners openers) {
    config::RepositoryConfig config;
    auto immutable = co_await open_immutable_store({}, config, engine_folder, false, openers);
    if (!immutable) co_return std::unexpected(std::move(immutable.error()));
    auto mutable_store = co_await open_mutable_store(engine_folder, *immutable, config, openers);
    if (!mutable_store) co_return std::unexpected(std::move(mutable_store.error()));
    Opened out;
    out.immutable = std::move(*immutable);
    out.mutable_store = std::move(*mutable_store);
    co_return out;
}

}  // namespace

// ---- store choice and caching ----

TEST(RepositoryStores, EightConcurrentOpensShareOneOpeningOfEachStore) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    const fs::path engine = dir.path() / ".varn";
    fs::create_directories(engine);
    auto counts = std::make_shared<Counts>();
    LogCapture log;
    std::vector<varn_base::runtime::JoinHandle<std::expected<Opened, EngineError>>> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(rt.spawn(open_both(engine, counting(counts))));
    std::vector<Opened> opened;
    for (auto& h : handles) {
        auto r = std::move(h).wait();
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "join");
        opened.push_back(std::move(**r));
    }
    EXPECT_EQ(counts->immutable.load(), 1);
    EXPECT_EQ(counts->mutable_store.load(), 1);
    for (const auto& o : opened) {
        EXPECT_EQ(o.immutable.store(), opened[0].immutable.store());
        EXPECT_EQ(o.mutable_store->store(), opened[0].mutable_store->store());
    }
    // Every open but the one that opened found the store cached.
    EXPECT_EQ(log.count("Reusing cached immutable store"), 7u);
    EXPECT_EQ(log.count("Reusing cached mutable store"), 7u);
}

TEST(RepositoryStores, SequentialOpensOpenAnewAndLogNoReuse) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    const fs::path engine = dir.path() / ".varn";
    fs::create_directories(engine);
    auto counts = std::make_shared<Counts>();
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        auto r = rt.run(open_both(engine, counting(counts)));
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "join");
    }
    EXPECT_EQ(counts->immutable.load(), 2);
    EXPECT_EQ(counts->mutable_store.load(), 2);
    EXPECT_EQ(log.count("Reusing cached immutable store"), 0u);
    EXPECT_EQ(log.count("Reusing cached mutable store"), 0u);
}

TEST(RepositoryStores, EverySpellingOfOneFolderIsOneKey) {
    varn_testing::TempDir dir;
    const fs::path real = dir.path() / "real" / "wc";
    fs::create_directories(real);
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    const fs::path abs = fs::weakly_canonical(real);
    const fs::path relative = fs::relative(abs, fs::current_path());
    const std::vector<fs::path> spellings = {
        abs,
        fs::path(abs.string() + "/"),
        abs / "." / "",
        abs.parent_path() / "x" / ".." / "wc",
        dir.path() / "link" / "wc",
        relative,
        fs::path(".") / relative,
    };
    for (const auto& s : spellings) EXPECT_EQ(canonical_key(s), abs) << s;
}

TEST(RepositoryStores, TwoSpellingsOpenOneStoreObject) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    fs::create_directories(dir.path() / "real" / ".varn");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    auto counts = std::make_shared<Counts>();
    auto first = rt.run(open_both(dir.path() / "real" / ".varn", counting(counts)));
    // Held while the second open runs: a second object would wait for ever
    // on the folder's lock.
    ASSERT_TRUE(first && *first);
    auto second = rt.run(open_both(dir.path() / "link" / "." / ".varn", counting(counts)));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*first)->immutable.store(), (*second)->immutable.store());
    EXPECT_EQ((*first)->mutable_store->store(), (*second)->mutable_store->store());
    EXPECT_EQ(counts->immutable.load(), 1);
}

namespace {

StoreOpeners with_shared_folder(std::shared_ptr<Counts> counts, std::expected<fs::path, std::string> folder) {
    StoreOpeners o = counting(std::move(counts));
    o.shared_folder = [folder](config::RepositoryConfig) -> Task<std::expected<std::optional<fs::path>, EngineError>> {
        return [](std::expected<fs::path, std::string> f) -> Task<std::expected<std::optional<fs::path>, EngineError>> {
            if (!f) co_return std::unexpected(EngineError::from_error(f.error()));
            co_return std::optional<fs::path>(*f);
        }(folder);
    };
    return o;
}

}  // namespace

TEST(RepositoryStores, LocalMutableStoreBesideASharedStoreIsRefused) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    const fs::path engine = dir.path() / "wc" / ".varn";
    const fs::path shared = dir.path() / "shared" / "shared_store";
    fs::create_directories(engine / "mutable");
    fs::create_directories(shared);
    {
        std::FILE* f = std::fopen((engine / "mutable" / "keep").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    auto counts = std::make_shared<Counts>();
    auto refused = rt.run(open_both(engine, with_shared_folder(counts, shared)));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_TRUE(refused->error().is<kind::Internal>());
    EXPECT_EQ(refused->error().to_string(), std::string(kRecloneMessage));
    EXPECT_EQ(counts->mutable_store.load(), 0);
    EXPECT_TRUE(fs::exists(engine / "mutable" / "keep"));

    // Without the local folder the shared mutable store is used.
    fs::remove_all(engine / "mutable");
    auto opened = rt.run(open_both(engine, with_shared_folder(counts, shared)));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().to_string() : "join");
    EXPECT_TRUE(fs::exists(shared / "mutable"));
    EXPECT_FALSE(fs::exists(engine / "mutable"));
}

TEST(RepositoryStores, UnresolvableSharedStoreOpensNothing) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    auto counts = std::make_shared<Counts>();
    auto failed = rt.run(open_both(dir.path() / ".varn", with_shared_folder(counts, std::unexpected("no such store"))));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().to_string(), "Failed to access shared store: no such store");
    EXPECT_EQ(counts->immutable.load(), 0);
}

TEST(RepositoryStores, InMemoryStoresAreKeptPerFolderUntilDropped) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    const fs::path engine = dir.path() / ".varn";
    auto counts = std::make_shared<Counts>();
    LogCapture log;
    auto first = rt.run(in_memory_stores(engine, counting(counts)));
    ASSERT_TRUE(first && *first);
    auto second = rt.run(in_memory_stores(dir.path() / "." / ".varn", counting(counts)));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*first)->first.store(), (*second)->first.store());
    EXPECT_EQ((*first)->second.store(), (*second)->second.store());
    EXPECT_EQ(log.count("Reusing cached in-memory stores"), 1u);
    // Fresh stores are never cached.
    auto fresh = rt.run(create_in_memory_stores(counting(counts)));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_NE((*fresh)->first.store(), (*first)->first.store());

    drop_in_memory_stores(engine);
    EXPECT_FALSE(cached_in_memory_stores(engine));
    auto third = rt.run(in_memory_stores(engine, counting(counts)));
    ASSERT_TRUE(third && *third);
    EXPECT_NE((*third)->first.store(), (*first)->first.store());
    drop_in_memory_stores(engine);
}

// ---- the remote slot and derived contexts ----

namespace {

struct FakeConnection : Connection {
    std::string url = "varns://remote.example/repo";
    std::string who = "alice";
    int tag = 0;
    std::atomic<int> lookups{0};
    std::optional<varn_base::Hash> answer;
    std::string remote_url() const override { return url; }
    std::string identity() const override { return who; }
    Task<std::expected<varn_base::Hash, TransportError>> repository_metadata(Id16) override {
        return fetch(this);
    }
    static Task<std::expected<varn_base::Hash, TransportError>> fetch(FakeConnection* self) {
        self->lookups.fetch_add(1);
        if (!self->answer) co_return std::unexpected(TransportError(varn_error_set::error(kind::NotFound{})));
        co_return *self->answer;
    }
};

struct FakeConnector : Connector {
    struct Call {
        std::string url, identity;
        Id16 repository;
        uint32_t limit;
    };
    std::mutex mu;
    std::vector<Call> calls;
    bool fail = false;
    Task<ConnectOutcome> get_or_connect(std::string url, std::string identity, Id16 repository,
                                        uint32_t limit) override {
        {
            std::lock_guard lock(mu);
            calls.push_back({url, identity, repository, limit});
        }
        return answer(fail, url, identity);
    }
    static Task<ConnectOutcome> answer(bool fail, std::string url, std::string identity) {
        if (fail) co_return std::unexpected(TransportError(varn_error_set::error(kind::NotAuthenticated{})));
        auto c = std::make_shared<FakeConnection>();
        c->url = url;
        c->who = identity;
        c->tag = 2;
        co_return c;
    }
};

Task<ConnectOutcome> gated_attempt(std::shared_ptr<varn_base::sync::Semaphore> gate, std::shared_ptr<std::atomic<int>> n,
                                   int outcome) {
    n->fetch_add(1);
    auto permit = co_await gate->acquire();
    if (outcome == 1) co_return std::unexpected(TransportError(varn_error_set::error(kind::Disconnected{})));
    if (outcome == 2) co_return std::unexpected(TransportError(varn_error_set::error(kind::NoRemote{})));
    if (outcome == 3) varn_base::panic("connect blew up");
    co_return std::make_shared<FakeConnection>();
}

Task<std::shared_ptr<Slot>> pending_slot(std::shared_ptr<varn_base::sync::Semaphore> gate,
                                         std::shared_ptr<std::atomic<int>> n, int outcome) {
    co_return Slot::connecting(Slot::Attempt::spawn(gated_attempt(gate, n, outcome)));
}

ContextHandle context_with_slot(std::shared_ptr<Slot> slot) {
    auto ctx = std::make_shared<RepositoryContext>();
    ctx->remote = std::move(slot);
    ctx->working_path = "/work/copy";
    ctx->repository_id[0] = 1;
    ctx->instance_id.bytes[0] = 9;
    ctx->write_token = std::make_shared<WriteTokenSlot>();
    ctx->filter = std::make_shared<filter::Filter>();
    ctx->lock = std::make_shared<int>(1);
    ctx->connector = std::make_shared<FakeConnector>();
    ctx->no_cache = false;
    ctx->direct_io = true;
    return ctx;
}

}  // namespace

TEST(RepositoryRemote, PendingSlotSettlesOnceForEveryWaiter) {
    struct Case {
        const char* name;
        int outcome;  // 0 connection, 1 Disconnected, 2 NoRemote, 3 panic
        Slot::Status settled;
        const char* text;
    };
    const Case cases[] = {
        {"connects", 0, Slot::Status::Connected, ""},
        {"disconnected stays failed", 1, Slot::Status::Failed, "Disconnected"},
        {"no remote is never failed", 2, Slot::Status::NoRemote, ""},
        {"panicking attempt", 3, Slot::Status::Failed, "connect task failed"},
    };
    TestRuntime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<varn_base::sync::Semaphore>(0);
        auto attempts = std::make_shared<std::atomic<int>>(0);
        auto slot = *rt.run(pending_slot(gate, attempts, c.outcome));
        auto ctx = context_with_slot(slot);
        std::vector<varn_base::runtime::JoinHandle<ConnectOutcome>> waiters;
        for (int i = 0; i < 10; ++i) waiters.push_back(rt.spawn(with_remote_lock(ctx)));
        varn_testing::wait_until([&] { return attempts->load() == 1; });
        gate->add_permits(100);
        std::vector<ConnectOutcome> got;
        for (auto& w : waiters) got.push_back(*std::move(w).wait());
        auto later = *rt.run(with_remote_lock(ctx));
        EXPECT_EQ(attempts->load(), 1);
        EXPECT_EQ(*rt.run(slot->status()), c.settled);
        got.push_back(std::move(later));
        for (auto& r : got) {
            if (c.outcome == 0) {
                ASSERT_TRUE(r);
                EXPECT_EQ(r->get(), got[0]->get());
            } else {
                ASSERT_FALSE(r);
                if (c.outcome == 2) {
                    EXPECT_TRUE(r.error().is<kind::NoRemote>());
                    EXPECT_EQ(r.error().to_string(), "No remote configured");
                } else {
                    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
                }
            }
        }
    }
}

TEST(RepositoryRemote, DerivedContextsCarryTheirOwnSettledSlot) {
    TestRuntime rt;
    // A failed slot: the derived context keeps a copy of the failure.
    auto failed = context_with_slot(Slot::settled(std::unexpected(TransportError(varn_error_set::error(kind::Disconnected{})))));
    Id16 other{};
    other[0] = 42;
    auto derived = *rt.run(remote(failed, other));
    EXPECT_TRUE(derived->is_remote);
    EXPECT_FALSE(derived->is_remote_storage);
    EXPECT_EQ(derived->repository_id, other);
    EXPECT_EQ(*rt.run(derived->remote->status()), Slot::Status::Failed);
    auto err = *rt.run(with_remote_lock(derived));
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().is<kind::Disconnected>());
    EXPECT_TRUE(static_cast<FakeConnector&>(*failed->connector).calls.empty());

    // A connected slot: the cache is asked with the connection's own URL
    // and identity, for the other repository, with the limit of 10.
    auto first = std::make_shared<FakeConnection>();
    first->url = "varns://host/a";
    first->who = "bob";
    auto connected = context_with_slot(Slot::settled(ConnectOutcome(first)));
    auto linked = *rt.run(remote(connected, other));
    auto& connector = static_cast<FakeConnector&>(*connected->connector);
    ASSERT_EQ(connector.calls.size(), 1u);
    EXPECT_EQ(connector.calls[0].url, "varns://host/a");
    EXPECT_EQ(connector.calls[0].identity, "bob");
    EXPECT_EQ(connector.calls[0].repository, other);
    EXPECT_EQ(connector.calls[0].limit, 10u);
    auto conn = *rt.run(with_remote_lock(linked));
    ASSERT_TRUE(conn);
    EXPECT_EQ(static_cast<FakeConnection&>(**conn).tag, 2);
    // Shared and copied fields; the source's slot is untouched.
    EXPECT_EQ(linked->write_token, connected->write_token);
    EXPECT_EQ(linked->filter, connected->filter);
    EXPECT_EQ(linked->lock, connected->lock);
    EXPECT_EQ(linked->working_path, connected->working_path);
    EXPECT_EQ(linked->instance_id, connected->instance_id);
    EXPECT_EQ(linked->no_cache, connected->no_cache);
    EXPECT_EQ(linked->direct_io, connected->direct_io);
    EXPECT_NE(linked->remote, connected->remote);
    auto own = *rt.run(with_remote_lock(connected));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->get(), first.get());

    // remote_storage of a remote view flips the flags.
    auto storage = *rt.run(remote_storage(linked, other));
    EXPECT_FALSE(storage->is_remote);
    EXPECT_TRUE(storage->is_remote_storage);

    // A failing cache lookup lands in the derived slot only.
    connector.fail = true;
    auto broken = *rt.run(remote(connected, other));
    EXPECT_EQ(*rt.run(broken->remote->status()), Slot::Status::Failed);
    EXPECT_EQ(*rt.run(connected->remote->status()), Slot::Status::Connected);

    // No remote: derived contexts hold no remote.
    auto none = context_with_slot(Slot::no_remote());
    auto derived_none = *rt.run(remote(none, other));
    EXPECT_EQ(*rt.run(derived_none->remote->status()), Slot::Status::NoRemote);
}

// ---- flush and release ----

namespace {

Task<std::expected<void, varn_storage::StorageError>> flush_step(bool ok, std::shared_ptr<std::atomic<int>> ran,
                                                                 const char* what) {
    ran->fetch_add(1);
    if (ok) co_return std::expected<void, varn_storage::StorageError>{};
    co_return std::unexpected(varn_storage::StorageError::internal(what));
}

// A mutable store that records its flushes into a shared journal.
struct JournalStore : MutableStore {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    void note(std::string what) {
        std::lock_guard lock(*mu);
        journal->push_back(std::move(what));
    }
    Task<std::expected<MutableValue, StorageError>> load(MutablePartition, varn_base::Hash, uint32_t) override {
        return not_found();
    }
    Task<std::expected<void, StorageError>> store(MutablePartition, varn_base::Hash, MutableValue, uint32_t) override {
        return ok();
    }
    Task<std::expected<MutableValue, StorageError>> compare_and_swap(MutablePartition, varn_base::Hash, uint32_t,
                                                                     MutableValue, MutableValue) override {
        return not_found();
    }
    Task<std::expected<std::vector<MutableListItem>, StorageError>> list(MutablePartition, uint32_t) override {
        return empty_list();
    }
    Task<std::expected<void, StorageError>> flush(bool durable) override {
        note(durable ? "mutable flush (sync)" : "mutable flush");
        return ok();
    }
    static Task<std::expected<MutableValue, StorageError>> not_found() {
        co_return std::unexpected(StorageError(varn_error_set::error(kind::NotFound{})));
    }
    static Task<std::expected<void, StorageError>> ok() { co_return std::expected<void, StorageError>{}; }
    static Task<std::expected<std::vector<MutableListItem>, StorageError>> empty_list() {
        co_return std::vector<MutableListItem>{};
    }
};

struct JournalLock {
    explicit JournalLock(std::shared_ptr<JournalStore> s) : store(std::move(s)) {}
    std::shared_ptr<JournalStore> store;
    ~JournalLock() { store->note("lock released"); }
};

Task<write_token::WriteToken> take_token(fs::path path) { co_return co_await write_token::acquire(path); }

}  // namespace

TEST(RepositoryFlush, MutableStoreIsFlushedWhateverTheImmutableOneDid) {
    struct Case {
        const char* name;
        bool immutable_ok, mutable_ok;
        const char* error;  // empty: success
    };
    const Case cases[] = {
        {"both succeed", true, true, ""},
        {"immutable fails", false, true, "immutable broke"},
        {"both fail", false, false, "immutable broke"},
        {"mutable fails", true, false, "mutable broke"},
    };
    TestRuntime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran_i = std::make_shared<std::atomic<int>>(0);
        auto ran_m = std::make_shared<std::atomic<int>>(0);
        auto r = *rt.run(flush_steps(flush_step(c.immutable_ok, ran_i, "immutable broke"),
                                     flush_step(c.mutable_ok, ran_m, "mutable broke")));
        EXPECT_EQ(ran_i->load(), 1);
        EXPECT_EQ(ran_m->load(), 1);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), std::string("Failed to flush stores to disk: ") + c.error);
        }
    }
}

TEST(RepositoryFlush, ReleaseFlushesBeforeTheLockGoes) {
    TestRuntime rt;
    varn_testing::TempDir dir;
    for (bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "write token" : "no write token");
        auto store = std::make_shared<JournalStore>();
        auto ctx = std::make_shared<RepositoryContext>();
        ctx->mutable_store = MutableHandle(store);
        ctx->lock = std::make_shared<JournalLock>(store);
        if (with_token) {
            ctx->write_token = std::make_shared<WriteTokenSlot>();
            ctx->write_token->token = *rt.run(take_token(dir.path() / "release"));
        }
        auto done = release(std::move(ctx), true);
        ASSERT_TRUE(std::move(done).wait());
        std::lock_guard lock(*store->mu);
        if (with_token)
            EXPECT_EQ(*store->journal, (std::vector<std::string>{"mutable flush (sync)", "lock released"}));
        else
            EXPECT_EQ(*store->journal, (std::vector<std::string>{"lock released"}));
    }
}

// ---- the error relay ----

TEST(ErrorRelay, TextIsTheNewestTraceMessageAndTheInnerText) {
    struct Case {
        const char* name;
        std::vector<const char*> messages;  // oldest first; null: no message
        const char* text;
    };
    const Case cases[] = {
        {"no trace message", {}, "Operation requires write access"},
        {"newest entry without message", {"older", nullptr}, "older: Operation requires write access"},
        {"several messages", {"first", "second", "third"}, "third: Operation requires write access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineError e = EngineError(varn_error_set::error(kind::WriteRequired{}));
        for (const char* m : c.messages) {
            if (m)
                e = std::move(e).context(m);
            else
                e.push_location(varn_error_set::Location::here());
        }
        varn::EventSink sink;
        LogCapture log;
        relay::report_error(sink, std::move(e));
        auto events = sink.take_buffered();
        ASSERT_EQ(events.size(), 1u);
        const auto* data = events[0].get_if<varn::VarnErrorEventData>();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->errorType, 0xFFFFFFFFu);
        EXPECT_EQ(data->errorInner, c.text);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 5u);
        EXPECT_EQ(lines[0].target, "varn_revision::relay");
        EXPECT_EQ(lines[0].message, c.text);
    }
}

TEST(ErrorRelay, InternalErrorsShowTheirSourceOnce) {
    EngineError e = EngineError::internal("send failed");
    e = std::move(e).context("Failed to send request");
    EXPECT_EQ(relay::error_text(e), "Failed to send request: send failed");
}

// ---- instance ids ----

TEST(InstanceIds, VersionSevenIdsIncreaseWithinAMillisecondAndAcrossClockSteps) {
    InstanceIdGenerator gen;
    const uint64_t ms = 0x0189ABCDEF01;
    std::vector<InstanceId> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(gen.next(ms));
    ids.push_back(gen.next(ms - 5000));  // the wall clock stepped back
    ids.push_back(gen.next(ms + 1));
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto& b = ids[i].bytes;
        EXPECT_EQ(b[6] >> 4, 7) << i;         // version
        EXPECT_EQ(b[8] >> 6, 2) << i;         // variant 10
        if (i > 0) EXPECT_LT(ids[i - 1], ids[i]) << i;
    }
    uint64_t stamp = 0;
    for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | ids[0].bytes[i];
    EXPECT_EQ(stamp, ms);
    EXPECT_EQ(ids[0].to_string().size(), 32u);

    const InstanceId a = InstanceId::generate();
    const InstanceId b = InstanceId::generate();
    EXPECT_LT(a, b);
    EXPECT_FALSE(a.is_zero());
}

// ---- branch-point history requests ----

namespace {

struct FakeRevisionClient {
    using ListResult = std::expected<std::vector<int>, std::string>;
    std::mutex mu;
    std::vector<varn_base::Hash> requests;
    ListResult answer;
    Task<ListResult> revision_list(varn_base::Hash signature) {
        {
            std::lock_guard lock(mu);
            requests.push_back(signature);
        }
        return reply(answer);
    }
    static Task<ListResult> reply(ListResult r) { co_return r; }
};

}  // namespace

TEST(HistorySideTask, SkipSendsNothingElseExactlyOneRequest) {
    TestRuntime rt;
    auto client = std::make_shared<FakeRevisionClient>();
    varn_base::Hash sig;
    sig.bytes[0] = 0xAB;
    client->answer = std::vector<int>{3, 2, 1};
    auto skipped = *rt.run(history::side_task(sig, true, client));
    EXPECT_FALSE(skipped);
    EXPECT_TRUE(client->requests.empty());

    auto asked = *rt.run(history::side_task(sig, false, client));
    ASSERT_TRUE(asked);
    EXPECT_EQ(**asked, (std::vector<int>{3, 2, 1}));
    ASSERT_EQ(client->requests.size(), 1u);
    EXPECT_EQ(client->requests[0], sig);

    client->answer = std::unexpected(std::string("Disconnected"));
    auto failed = *rt.run(history::side_task(sig, false, client));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error(), "Disconnected");
    EXPECT_EQ(client->requests.size(), 2u);
}

// ---- engine folder and store options ----

TEST(RepositoryContextRecord, EngineFolderAndStoreOptionsFollowTheFlags) {
    varn_testing::TempDir dir;
    struct Case {
        const char* name;
        bool varn_dir, wyv_dir, wyv_file;
        bool current;
    };
    const Case cases[] = {
        {"neither", false, false, false, true},
        {"only .varn", true, false, false, true},
        {"both: the legacy folder wins", true, true, false, false},
        {"a file named .wyv", true, false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path root = dir.path() / std::to_string(n++);
        fs::create_directories(root);
        if (c.varn_dir) fs::create_directories(root / ".varn");
        if (c.wyv_dir) fs::create_directories(root / ".wyv");
        if (c.wyv_file) std::fclose(std::fopen((root / ".wyv").c_str(), "w"));
        EXPECT_EQ(uses_current_engine_folder(root), c.current) << c.name;
        RepositoryContext ctx;
        ctx.working_path = root;
        ctx.current_folder_name = c.current;
        EXPECT_EQ(*ctx.engine_folder(), root / (c.current ? ".varn" : ".wyv")) << c.name;
    }

    RepositoryContext ctx;
    EXPECT_FALSE(ctx.engine_folder());
    auto no_path = ctx.working_tree_path();
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().to_string(), "repository context has no working-tree path");
    // A fresh record: local only and no cache.
    EXPECT_FALSE(read_options(ctx).keep_fetched);
    EXPECT_EQ(write_options(ctx).connect_remote, 0);
    EXPECT_FALSE(ctx.has_write_access());
    ctx.no_cache = false;
    ctx.local_only = false;
    ctx.direct_write = true;
    ctx.direct_io = true;
    const auto read = read_options(ctx);
    EXPECT_TRUE(read.keep_fetched);
    EXPECT_TRUE(read.direct_write);
    EXPECT_TRUE(read.direct_io);
    EXPECT_EQ(write_options(ctx).connect_remote, 1);
    ctx.write_token = std::make_shared<WriteTokenSlot>();  // a slot, even an empty one
    EXPECT_TRUE(ctx.has_write_access());
}
