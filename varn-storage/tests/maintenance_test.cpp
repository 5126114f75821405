// Maintenance loops and triggered runs on a manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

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
    {
        auto s = open_at(tmp.path());
        for (uint64_t i = 0; i < 40; ++i) put_remote(*s, i);
        ASSERT_TRUE(s->flush(true));
    }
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
