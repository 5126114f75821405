// Maintenance loops and one-shot runs of the local immutable store.
#include "varn_storage/maintenance.hpp"

#include <atomic>

#include "varn/events.hpp"
#include "varn_base/log.hpp"
#include "varn_base/task_local.hpp"
#include "varn_base/time.hpp"

namespace varn_storage::maintenance {

using local::LocalImmutableStore;
using local::MaintenanceProgress;
using varn_base::Task;
namespace rt = varn_base::runtime;
namespace log = varn_base::log;

namespace {
constexpr std::string_view kTarget = "varn_storage::maintenance";
constexpr Duration kDefaultEvictionDelay = std::chrono::seconds(10);
constexpr Duration kDefaultCompactionDelay = std::chrono::seconds(86400);

Task<uint64_t> evict_blocking(std::shared_ptr<LocalImmutableStore> store, uint64_t capacity,
                              std::shared_ptr<MaintenanceProgress> progress) {
    auto job = rt::spawn_blocking([store = std::move(store), capacity, progress = std::move(progress)]() mutable {
        const uint64_t n = local::evict_oldest(*store, capacity, progress.get());
        store.reset();
        return n;
    });
    auto r = co_await std::move(job);
    co_return r ? *r : 0;
}

using StepResult = std::expected<std::optional<uint64_t>, StorageError>;

Task<StepResult> step_blocking(std::shared_ptr<LocalImmutableStore> store, uint64_t target, std::optional<uint64_t> at,
                               std::shared_ptr<MaintenanceProgress> progress) {
    auto job = rt::spawn_blocking([store = std::move(store), target, at, progress = std::move(progress)]() mutable {
        // Compaction is always durable (see store_maintenance.hpp).
        auto r = local::compaction_step(*store, target, at, progress.get());
        store.reset();
        return r;
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(StorageError(varn_error_set::foreign_error(r.error(), "Task failure")));
    co_return std::move(*r);
}

Task<std::optional<uint64_t>> resume_point(std::shared_ptr<LocalImmutableStore> store) {
    auto job = rt::spawn_blocking([store = std::move(store)]() mutable {
        auto p = local::compaction_resume_point(*store);
        store.reset();
        return p;
    });
    auto r = co_await std::move(job);
    co_return r ? *r : std::nullopt;
}

// A live store that was not stopped, or none.
std::shared_ptr<LocalImmutableStore> live(const std::weak_ptr<LocalImmutableStore>& weak) {
    auto s = weak.lock();
    if (s && s->stop_requested()) s.reset();
    return s;
}

Task<void> store_evictor(std::weak_ptr<LocalImmutableStore> weak, uint64_t max_capacity, Duration pause) {
    const uint64_t capacity = std::max(max_capacity, kMinEvictorCapacity);
    log::write(log::kDebug, kTarget, "Store evictor enforcing max capacity of {}", capacity);
    for (;;) {
        auto wait = varn_base::time::sleep(pause);
        co_await wait;
        auto store = live(weak);
        if (!store) {
            log::write(log::kDebug, kTarget, "Store evictor exiting");
            co_return;
        }
        // Eviction never fails; only remote-held entries are ever evicted.
        auto evicted = co_await evict_blocking(std::move(store), capacity, nullptr);
        (void)evicted;
    }
}

Task<void> store_compactor(std::weak_ptr<LocalImmutableStore> weak, uint64_t max_size, Duration pause) {
    log::write(log::kDebug, kTarget, "Store compactor enforcing max size of {}", max_size);
    std::optional<uint64_t> at;
    if (auto store = live(weak)) {
        at = co_await resume_point(std::move(store));
    }
    for (;;) {
        if (!at) {
            auto wait = varn_base::time::sleep(pause);
            co_await wait;
        }
        auto store = live(weak);
        if (!store) {
            log::write(log::kDebug, kTarget, "Store compactor exiting");
            co_return;
        }
        auto r = co_await step_blocking(std::move(store), max_size, at, nullptr);
        if (!r) {
            log::write(log::kWarn, kTarget, "Store compactor failed: {}", r.error().to_string());
            log::write(log::kDebug, kTarget, "Store compactor exiting");
            co_return;
        }
        at = *r;
        if (at)
            log::write(log::kDebug, kTarget, "Store compactor completed a step, now at {}", *at);
        else
            log::write(log::kDebug, kTarget, "Store compactor finished");
    }
}
}  // namespace

void MaintenanceLoops::stop() {
    for (auto& h : loops_) h.abort();
}

bool MaintenanceLoops::finished() const {
    for (auto& h : loops_)
        if (!h.is_finished()) return false;
    return true;
}

MaintenanceLoops spawn_maintenance_loops(const std::shared_ptr<LocalImmutableStore>& store, const StoreConfig& config) {
    MaintenanceLoops loops;
    std::weak_ptr<LocalImmutableStore> weak = store;
    if (config.max_capacity.value_or(0) != 0)
        loops.loops_.push_back(rt::spawn(
            store_evictor(weak, *config.max_capacity, config.eviction_delay.value_or(kDefaultEvictionDelay))));
    if (config.max_size.value_or(0) != 0)
        loops.loops_.push_back(rt::spawn(
            store_compactor(weak, *config.max_size, config.compaction_delay.value_or(kDefaultCompactionDelay))));
    return loops;
}

Task<void> run_maintenance_once(std::shared_ptr<LocalImmutableStore> store, std::shared_ptr<MaintenanceProgress> progress,
                                uint64_t compaction_target, uint64_t eviction_target) {
    std::optional<uint64_t> at = co_await resume_point(store);
    if (compaction_target != 0) {
        for (;;) {
            auto r = co_await step_blocking(store, compaction_target, at, progress);
            if (!r) {
                log::write(log::kWarn, kTarget, "Store compactor failed: {}", r.error().to_string());
                break;
            }
            at = *r;
            if (!at) {
                log::write(log::kDebug, kTarget, "Store compactor finished");
                break;
            }
            log::write(log::kDebug, kTarget, "Store compactor completed a step, now at {}", *at);
        }
        log::write(log::kDebug, kTarget, "Store compactor done");
    }
    if (eviction_target != 0) {
        auto evicted = co_await evict_blocking(store, eviction_target, progress);
        (void)evicted;
        log::write(log::kDebug, kTarget, "Store evictor done");
    }
}

namespace {
std::atomic<ProgressSource> g_progress_source{nullptr};

std::shared_ptr<MaintenanceProgress> current_progress() {
    ProgressSource source = g_progress_source.load(std::memory_order_acquire);
    return source ? source() : nullptr;
}

class EventProgress final : public MaintenanceProgress {
public:
    explicit EventProgress(varn::EventSink sink) : sink_(std::move(sink)) {}
    void eviction_begin(uint64_t n) override { sink_.send(varn::VarnEvictionBeginEventData{n}); }
    void eviction_progress(uint64_t n) override { sink_.send(varn::VarnEvictionProgressEventData{n}); }
    void eviction_end(uint64_t n) override { sink_.send(varn::VarnEvictionEndEventData{n}); }
    void compaction_begin(uint64_t n) override { sink_.send(varn::VarnCompactionBeginEventData{n}); }
    void compaction_progress(uint64_t n) override { sink_.send(varn::VarnCompactionProgressEventData{n}); }
    void compaction_end(uint64_t n) override { sink_.send(varn::VarnCompactionEndEventData{n}); }

private:
    varn::EventSink sink_;
};
}  // namespace

void register_progress_source(ProgressSource source) {
    ProgressSource none = nullptr;
    (void)g_progress_source.compare_exchange_strong(none, source, std::memory_order_acq_rel);
}

std::shared_ptr<MaintenanceProgress> event_progress_reporter(varn::EventSink sink) {
    return std::make_shared<EventProgress>(std::move(sink));
}

std::shared_ptr<MaintenanceProgress> call_progress_reporter() {
    auto value = varn_base::task_local::get();
    if (!value) return nullptr;
    auto context = value->get<varn::ExecutionContext>();
    if (!context) return nullptr;
    return event_progress_reporter(context->events);
}

void install_maintenance_trigger(const std::shared_ptr<LocalImmutableStore>& store, const StoreConfig& config) {
    const uint64_t size_limit = config.max_size.value_or(0);
    const uint64_t count_limit = config.max_capacity.value_or(0);
    store->tracker().set_limits(size_limit, count_limit, false);
    std::weak_ptr<LocalImmutableStore> weak = store;
    std::weak_ptr<rt::Runtime> runtime = rt::handle();
    store->tracker().set_hook([weak, runtime, size_limit, count_limit](bool bytes) {
        auto s = weak.lock();
        auto on = runtime.lock();
        if (!s || !on) return;
        // The run is detached: it holds the store until it ends. It runs in
        // the context of the call whose load passed the limit.
        auto run =
            run_maintenance_once(std::move(s), current_progress(), bytes ? size_limit : 0, bytes ? 0 : count_limit);
        (void)rt::spawn_on(*on, std::move(run), varn_base::task_local::get());
    });
}

}  // namespace varn_storage::maintenance
