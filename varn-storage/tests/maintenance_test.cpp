// Maintenance loops and triggered runs on a manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "varn/events.hpp"
#include "varn/json.hpp"
#include "varn_base/task_local.hpp"
#include "varn_base/log.hpp"
#include "varn_storage/maintenance.hpp"
#include "varn_testing/fixtures.hpp"
#include "varn_testing/runtime.hpp"

using namespace varn_storage::local;
using namespace varn_storage::maintenance;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Hash;
namespace fs = std::filesystem;

namespace {

struct LogCapture {
    static inline std::mutex mu;
    static inline std::vector<std::string> lines;
    LogCapture() {
        std::lock_guard l(mu);
        lines.clear();
        varn_base::log::install(&on_log, 2);
    }
    ~LogCapture() { varn_base::log::install(nullptr, 0); }
    static void on_log(uint32_t, const char* t, size_t tn, const char* m, size_t mn) {
        if (std::string_view(t, tn) != "varn_storage::maintenance") return;
        std::lock_guard l(mu);
        lines.emplace_back(m, mn);
    }
    bool has(std::string_view text) { return count(text) > 0; }
    size_t count(std::string_view text) {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

std::shared_ptr<LocalImmutableStore> open_at(const std::optional<fs::path>& root) {
    ImmutableStoreOptions o;
    o.root = root;
    o.delayed_write_back = false;
    o.env = varn_testing::env_of({});
    return std::move(*LocalImmutableStore::open(std::move(o)));
}

Address addr(uint64_t i) { return {Hash::of(std::string_view("m-" + std::to_string(i))), {}}; }
void put_remote(LocalImmutableStore& s, uint64_t i) {
    std::vector<uint8_t> c(50, static_cast<uint8_t>(i));
    ASSERT_TRUE(s.put({}, addr(i), {flags::kOnRemote, 50, 50}, Bytes::copy_of(c), false));
}

// A store folder holding `n` remote-held entries, closed again.
void write_remote_entries(const fs::path& root, uint64_t n) {
    auto s = open_at(root);
    for (uint64_t i = 0; i < n; ++i) put_remote(*s, i);
    ASSERT_TRUE(s->flush(true));
}

varn_base::Task<MaintenanceLoops> spawn_loops(std::shared_ptr<LocalImmutableStore> s, StoreConfig c) {
    co_return spawn_maintenance_loops(s, c);
}

}  // namespace

TEST(MaintenanceLoops, StopEndsBothLoopsWithoutWaitingForTheirPauses) {
    LogCapture log;
    varn_testing::TestRuntime t;
    auto store = open_at(std::nullopt);
    StoreConfig config{.max_capacity = 5000, .max_size = 1000};
    auto loops = std::move(*t.run(spawn_loops(store, config)));
    ASSERT_EQ(loops.size(), 2u);
    t.clock->wait_for_timers(2);
    EXPECT_TRUE(log.has("Store evictor enforcing max capacity of 1048576"));
    EXPECT_TRUE(log.has("Store compactor enforcing max size of 1000"));
    loops.stop();
    varn_testing::wait_until([&] { return loops.finished(); });
}

TEST(MaintenanceLoops, NoLimitsNoLoops) {
    varn_testing::TestRuntime t;
    auto store = open_at(std::nullopt);
    auto loops = std::move(*t.run(spawn_loops(store, StoreConfig{.max_capacity = 0})));
    EXPECT_EQ(loops.size(), 0u);
}

TEST(MaintenanceLoops, EvictorPassesThenExitsWhenTheStoreIsStoppedOrGone) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop);
        LogCapture log;
        varn_testing::TestRuntime t;
        auto store = open_at(std::nullopt);
        StoreConfig config{.max_capacity = 1, .eviction_delay = std::chrono::seconds(3)};
        auto loops = std::move(*t.run(spawn_loops(store, config)));
        t.clock->wait_for_timers(1);
        t.clock->advance(std::chrono::seconds(3));  // one pass: nothing over the raised capacity
        t.clock->wait_for_timers(1);                // the next pause
        EXPECT_FALSE(loops.finished());
        if (drop)
            store.reset();
        else
            store->stop();
        t.clock->advance(std::chrono::seconds(3));
        varn_testing::wait_until([&] { return loops.finished(); });
        EXPECT_TRUE(log.has("Store evictor exiting"));
    }
}

TEST(MaintenanceLoops, CompactorContinuesAnInterruptedRunAtOnce) {
    LogCapture log;
    varn_testing::TempDir tmp;
    varn_testing::TestRuntime t;
    auto store = open_at(tmp.path());
    put_remote(*store, 1);
    ASSERT_TRUE(store->flush(true));
    // A run that stopped before group 240.
    {
        const uint64_t at = 240;
        std::ofstream(tmp.path() / "immutable" / "compact", std::ios::binary).write(reinterpret_cast<const char*>(&at), 8);
    }
    StoreConfig config{.max_size = 1ull << 40};
    auto loops = std::move(*t.run(spawn_loops(store, config)));
    // No time passes: the two remaining steps run, then the pause begins.
    t.clock->wait_for_timers(1);
    EXPECT_TRUE(log.has("Store compactor completed a step, now at 248"));
    EXPECT_TRUE(log.has("Store compactor finished"));
    EXPECT_FALSE(fs::exists(tmp.path() / "immutable" / "compact"));
    loops.stop();
    varn_testing::wait_until([&] { return loops.finished(); });
}

namespace {
varn_base::Task<bool> arm_and_load(std::shared_ptr<LocalImmutableStore> s, StoreConfig c) {
    install_maintenance_trigger(s, c);
    auto job = varn_base::runtime::spawn_blocking([s] { return s->load_all().has_value(); });
    auto r = co_await std::move(job);
    co_return r && *r;
}
}  // namespace

TEST(MaintenanceTrigger, PassingTheEntryLimitStartsOneEvictionRun) {
    LogCapture log;
    varn_testing::TempDir tmp;
    write_remote_entries(tmp.path(), 40);
    varn_testing::TestRuntime t;
    auto store = open_at(tmp.path());
    auto loaded = t.run(arm_and_load(store, StoreConfig{.max_capacity = 1}));
    ASSERT_TRUE(loaded && *loaded);
    varn_testing::wait_until([&] { return log.has("Store evictor done"); });
    // The run evicts what was loaded when it ran (capacity 1 leaves every
    // bucket a share of 0); the loads after it start no second run.
    EXPECT_LT(store->entry_count(), 40u);
    auto again = t.run(arm_and_load(store, StoreConfig{.max_capacity = 1}));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(log.count("Store evictor done"), 1u);
}

// ---------------------------------------------------------------- progress of triggered runs

namespace {
std::shared_ptr<MaintenanceProgress> no_progress() { return nullptr; }

// Arms the trigger and loads inside one engine call's scope.
varn_base::Task<bool> load_in_call(std::shared_ptr<LocalImmutableStore> s, StoreConfig c,
                                   std::shared_ptr<varn::ExecutionContext> call) {
    co_return co_await varn_base::task_local::scope(varn_base::task_local::Value::of(std::move(call)),
                                                    arm_and_load(std::move(s), c));
}

std::vector<std::string> event_texts(const std::vector<varn::VarnEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(*varn::to_json(e));
    return out;
}
}  // namespace

TEST(MaintenanceProgressEvents, ATriggeredEvictionReportsToTheCallThatPassedTheLimit) {
    // The process's source; a later registration is ignored.
    register_progress_source(&call_progress_reporter);
    register_progress_source(&no_progress);
    LogCapture log;
    varn_testing::TempDir tmp;
    write_remote_entries(tmp.path(), 40);
    varn_testing::TestRuntime t;
    auto store = open_at(tmp.path());
    varn::EventSink sink;
    auto call = varn::ExecutionContext::make(sink, varn::VarnGlobals{}, "repository::open", 0);
    auto loaded = t.run(load_in_call(store, StoreConfig{.max_capacity = 1}, call));
    ASSERT_TRUE(loaded && *loaded);
    varn_testing::wait_until([&] { return log.has("Store evictor done"); });
    const uint64_t evicted = 40 - store->entry_count();
    ASSERT_GT(evicted, 0u);
    // Begin with the target, one progress event per thinned bucket, end
    // with the total: all of it in the call's sink.
    const auto events = sink.take_buffered();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(*varn::to_json(events.front()), R"({"data":{"targetFragments":1},"tagName":"evictionBegin"})");
    EXPECT_EQ(*varn::to_json(events.back()),
              fmt::format(R"({{"data":{{"totalEvicted":{}}},"tagName":"evictionEnd"}})", evicted));
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        const auto* p = events[i].get_if<varn::VarnEvictionProgressEventData>();
        ASSERT_NE(p, nullptr) << i;
        sum += p->evicted;
    }
    EXPECT_EQ(sum, evicted);
}

TEST(MaintenanceProgressEvents, OutsideACallThereIsNoReporter) {
    register_progress_source(&call_progress_reporter);
    EXPECT_EQ(call_progress_reporter(), nullptr);
    // Another kind of value in the slot is not a call.
    auto other = varn_base::task_local::sync_scope(varn_base::task_local::Value::of(std::make_shared<int>(5)),
                                                   [] { return call_progress_reporter(); });
    EXPECT_EQ(other, nullptr);
}

TEST(MaintenanceProgressEvents, EachStepIsOneEventOfItsKind) {
    varn::EventSink sink;
    auto p = event_progress_reporter(sink);
    p->compaction_begin(1000);
    p->compaction_progress(300);
    p->compaction_end(18446744073709551615ull);
    p->eviction_begin(0);
    EXPECT_EQ(event_texts(sink.take_buffered()),
              (std::vector<std::string>{
                  R"({"data":{"targetBytes":1000},"tagName":"compactionBegin"})",
                  R"({"data":{"compactedBytes":300},"tagName":"compactionProgress"})",
                  R"({"data":{"totalCompactedBytes":18446744073709551615},"tagName":"compactionEnd"})",
                  R"({"data":{"targetFragments":0},"tagName":"evictionBegin"})",
              }));
}
