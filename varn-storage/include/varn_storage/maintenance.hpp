#pragma once
// When the local immutable store's maintenance runs: the background loops
// (`StoreEvictor`, `StoreCompactor`) that keep a store within its configured
// capacity and size, and the one-shot run that the store's load trigger
// starts the first time a limit is passed.
//
// The loops hold the store weakly and end when it is dropped, when it is
// stopped, or at once when `MaintenanceLoops::stop` cancels them. Log lines
// go to the target `varn_storage::maintenance`.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "varn/execution_context.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/local/store_maintenance.hpp"

namespace varn_storage::maintenance {

using Duration = std::chrono::nanoseconds;

// The maintenance fields of a repository's store configuration.
struct StoreConfig {
    std::optional<uint64_t> max_capacity = {};     // entries; absent or 0: no limit
    std::optional<Duration> eviction_delay = {};   // absent: 10 s
    std::optional<uint64_t> max_size = {};         // bytes; absent or 0: no limit
    std::optional<Duration> compaction_delay = {}; // absent: one day
};

inline constexpr uint64_t kMinEvictorCapacity = 1ull << 20;

// The running loops of one store.
class MaintenanceLoops {
public:
    MaintenanceLoops() = default;
    MaintenanceLoops(MaintenanceLoops&&) = default;
    MaintenanceLoops& operator=(MaintenanceLoops&&) = default;
    ~MaintenanceLoops() { stop(); }
    // Cancels the loops at their next wait (a pause or a pass they await).
    void stop();
    bool finished() const;
    size_t size() const noexcept { return loops_.size(); }

private:
    friend MaintenanceLoops spawn_maintenance_loops(const std::shared_ptr<local::LocalImmutableStore>&,
                                                    const StoreConfig&);
    std::vector<varn_base::runtime::JoinHandle<void>> loops_;
};

// Starts the evictor (when `max_capacity` is set) and the compactor (when
// `max_size` is set) on the current runtime.
MaintenanceLoops spawn_maintenance_loops(const std::shared_ptr<local::LocalImmutableStore>& store,
                                         const StoreConfig& config);

// One run: compaction steps to the end of a run (from the resume point) when
// `compaction_target` is not 0, then one eviction when `eviction_target` is
// not 0. Failures are logged, never returned.
varn_base::Task<void> run_maintenance_once(std::shared_ptr<local::LocalImmutableStore> store,
                                           std::shared_ptr<local::MaintenanceProgress> progress,
                                           uint64_t compaction_target, uint64_t eviction_target);

// Where a triggered run's progress goes: the reporter of the engine call
// whose load passed the limit, or none.
using ProgressSource = std::shared_ptr<local::MaintenanceProgress> (*)();

// Records the process's progress source. Only the first registration takes
// effect; later ones are ignored.
void register_progress_source(ProgressSource source);

// The source the repository's open registers: a reporter bound to the
// `ExecutionContext` of the current task's engine call, or none outside one.
std::shared_ptr<local::MaintenanceProgress> call_progress_reporter();

// A reporter that sends each step as an event of the call's sink
// ("evictionBegin" {"targetFragments"}, "compactionEnd"
// {"totalCompactedBytes"} and so on).
std::shared_ptr<local::MaintenanceProgress> event_progress_reporter(varn::EventSink sink);

// Connects the store's load trigger (its `MaintenanceTracker`) to one-shot
// runs on the current runtime, with the limits from `config`. The trigger
// holds the store weakly; each run holds it while it runs. A run reports to
// the call that passed the limit, through the registered progress source.
void install_maintenance_trigger(const std::shared_ptr<local::LocalImmutableStore>& store, const StoreConfig& config);

}  // namespace varn_storage::maintenance
