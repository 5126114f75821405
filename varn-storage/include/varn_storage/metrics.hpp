#pragma once
// A small metrics facade with the instrument names the store records on.
// No provider is installed: recording does nothing, the names stay fixed for
// the exporter that will sit behind it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn_storage::metrics {

inline constexpr std::string_view kImmutableMeter = "wyv.store.immutable.local";

struct Attribute {
    std::string_view key;
    std::string_view text;  // text value, or empty for a boolean
    bool flag = false;
};

struct Histogram {
    std::string name;
    std::string unit;
    std::vector<double> boundaries;
    void record(double, const std::vector<Attribute>&) const noexcept {}
};
struct Gauge {
    std::string name;
    void record(uint64_t) const noexcept {}
};
struct Counter {
    std::string name;
    void add(uint64_t) const noexcept {}
};

inline std::string instrument_name(std::string_view short_name) {
    std::string n(kImmutableMeter);
    n += '.';
    n += short_name;
    return n;
}

// The store's instruments: the operation-duration histogram and the seven
// compaction instruments.
struct StoreMetrics {
    Histogram operation_duration{instrument_name("operation_duration"), "milliseconds",
                                 {10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000, 30000,
                                  60000}};
    Gauge compaction_target_size{instrument_name("compaction_target_size")};
    Gauge compaction_total_size{instrument_name("compaction_total_size")};
    Gauge compaction_group_target_size{instrument_name("compaction_group_target_size")};
    Counter compaction_group_evicted_count{instrument_name("compaction_group_evicted_count")};
    Gauge compaction_group_evicted_size{instrument_name("compaction_group_evicted_size")};
    Gauge compaction_group_final_total_size{instrument_name("compaction_group_final_total_size")};
    Gauge compaction_final_size{instrument_name("compaction_final_size")};
};

// "store" = "local", "context" = the operation, then "success".
inline std::vector<Attribute> operation_attributes(std::string_view operation, bool success) {
    return {{"store", "local"}, {"context", operation}, {"success", {}, success}};
}

}  // namespace varn_storage::metrics
