#pragma once
// The engine's process-wide meter provider. Stores take named meters from it
// and record into their instruments; the provider has no readers, so nothing
// recorded is exported anywhere. The names stay so that an exporter can be
// attached later without touching the recording code.
//
// (The namespace keeps the name the rest of the engine uses for its
// telemetry; it is the one namespace of this library outside varn_base.)
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn_telemetry::metrics {

// One attribute of a measurement: a text value, or a boolean where the
// text is empty.
struct Attribute {
    std::string_view key;
    std::string_view text;
    bool flag = false;
};

// An instrument that accepts measurements and drops them.
class Instrument {
public:
    explicit Instrument(std::string name, std::string unit = {}, std::vector<double> boundaries = {})
        : name_(std::move(name)), unit_(std::move(unit)), boundaries_(std::move(boundaries)) {}
    const std::string& name() const noexcept { return name_; }
    const std::string& unit() const noexcept { return unit_; }
    // A histogram's bucket boundaries; empty for other instruments.
    const std::vector<double>& boundaries() const noexcept { return boundaries_; }
    void add(uint64_t) const noexcept {}
    void record(double) const noexcept {}
    void record(uint64_t) const noexcept {}
    void record(double, std::span<const Attribute>) const noexcept {}

private:
    std::string name_;
    std::string unit_;
    std::vector<double> boundaries_;
};

class Meter {
public:
    explicit Meter(std::string scope) : scope_(std::move(scope)) {}
    // The instrumentation scope: a name, no version, no schema URL, no attributes.
    const std::string& scope() const noexcept { return scope_; }
    Instrument u64_counter(std::string_view name) const { return Instrument(std::string(name)); }
    Instrument u64_gauge(std::string_view name) const { return Instrument(std::string(name)); }
    Instrument f64_histogram(std::string_view name, std::string_view unit = {},
                             std::vector<double> boundaries = {}) const {
        return Instrument(std::string(name), std::string(unit), std::move(boundaries));
    }

private:
    std::string scope_;
};

class MeterProvider {
public:
    Meter meter(std::string_view scope) const { return Meter(std::string(scope)); }
};

// A new share of the one provider, built on first request and never replaced.
std::shared_ptr<const MeterProvider> meter_provider();
// A meter of that provider named by `scope`.
Meter meter(std::string_view scope);

}  // namespace varn_telemetry::metrics
