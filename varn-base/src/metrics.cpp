#include "varn_base/metrics.hpp"

#include <mutex>
#include <shared_mutex>

namespace varn_telemetry::metrics {
namespace {

struct ProviderCell {
    std::shared_mutex lock;
    std::shared_ptr<const MeterProvider> provider = std::make_shared<const MeterProvider>();
};

// Leaked: stores may record during static destruction.
ProviderCell& cell() {
    static ProviderCell* c = new ProviderCell();
    return *c;
}

}  // namespace

std::shared_ptr<const MeterProvider> meter_provider() {
    auto& c = cell();
    std::shared_lock lock(c.lock);
    return c.provider;
}

Meter meter(std::string_view scope) {
    auto provider = meter_provider();
    return provider->meter(scope);
}

}  // namespace varn_telemetry::metrics
