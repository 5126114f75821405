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
#include <string>
#include <string_view>

namespace varn_telemetry::metrics {

// An instrument that accepts measurements and drops them.
class Instrument {
public:
    explicit Instrument(std::string name) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    void add(uint64_t) const noexcept {}
    void record(double) const noexcept {}
    void record(uint64_t) const noexcept {}

private:
    std::string name_;
};

class Meter {
public:
    explicit Meter(std::string scope) : scope_(std::move(scope)) {}
    // The instrumentation scope: a name, no version, no schema URL, no attributes.
    const std::string& scope() const noexcept { return scope_; }
    Instrument u64_counter(std::string_view name) const { return Instrument(std::string(name)); }
    Instrument u64_gauge(std::string_view name) const { return Instrument(std::string(name)); }
    Instrument f64_histogram(std::string_view name) const { return Instrument(std::string(name)); }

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
