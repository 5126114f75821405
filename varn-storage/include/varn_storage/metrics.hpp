#pragma once
// The instruments the store records on, taken from the engine's meter
// provider (varn_base/metrics.hpp). No exporter is attached: recording does
// nothing, the names stay fixed for the exporter that will sit behind it.
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/metrics.hpp"

namespace varn_storage::metrics {

inline constexpr std::string_view kImmutableMeter = "wyv.store.immutable.local";

using Attribute = varn_telemetry::metrics::Attribute;
using Instrument = varn_telemetry::metrics::Instrument;

inline std::string instrument_name(std::string_view short_name) {
    std::string n(kImmutableMeter);
    n += '.';
    n += short_name;
    return n;
}

// The store's instruments: the operation-duration histogram and the seven
// compaction instruments.
struct StoreMetrics {
    varn_telemetry::metrics::Meter meter = varn_telemetry::metrics::meter(kImmutableMeter);
    Instrument operation_duration = meter.f64_histogram(
        instrument_name("operation_duration"), "milliseconds",
        {10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000, 30000, 60000});
    Instrument compaction_target_size = meter.u64_gauge(instrument_name("compaction_target_size"));
    Instrument compaction_total_size = meter.u64_gauge(instrument_name("compaction_total_size"));
    Instrument compaction_group_target_size = meter.u64_gauge(instrument_name("compaction_group_target_size"));
    Instrument compaction_group_evicted_count = meter.u64_counter(instrument_name("compaction_group_evicted_count"));
    Instrument compaction_group_evicted_size = meter.u64_gauge(instrument_name("compaction_group_evicted_size"));
    Instrument compaction_group_final_total_size =
        meter.u64_gauge(instrument_name("compaction_group_final_total_size"));
    Instrument compaction_final_size = meter.u64_gauge(instrument_name("compaction_final_size"));
};

// "store" = "local", "context" = the operation, then "success".
inline std::vector<Attribute> operation_attributes(std::string_view operation, bool success) {
    return {{"store", "local"}, {"context", operation}, {"success", {}, success}};
}

}  // namespace varn_storage::metrics
