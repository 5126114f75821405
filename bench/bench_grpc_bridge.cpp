// Sequential EnvironmentGet calls to the loopback test remote: through the
// engine's gRPC bridge (an engine task per run of calls, completions waking
// the runtime) beside grpc++'s generated synchronous stub on the same kind
// of channel. Reports the median call time of each.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "varn/environment.grpc.pb.h"
#include "varn_base/runtime.hpp"
#include "varn_testing/remote/services.hpp"
#include "varn_testing/remote/test_remote.hpp"
#include "varn_transport/grpc/call.hpp"

namespace {

constexpr size_t kCalls = 20000;
constexpr const char* kPath = "/varn.environment.v1.EnvironmentService/EnvironmentGet";
using Clock = std::chrono::steady_clock;

struct Remote {
    std::unique_ptr<varn_testing::TestRemote> remote = varn_testing::TestRemote::start();
    std::shared_ptr<varn_testing::RemoteServices> services = varn_testing::RemoteServices::install(*remote);
};

Remote& remote() {
    static Remote r;
    return r;
}

double median_us(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

varn_base::Task<std::vector<double>> bridge_calls(varn_transport::grpc::Channel channel, size_t n) {
    std::vector<double> times;
    times.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        auto r = co_await varn_transport::grpc::unary(channel, kPath, {}, varn_base::Bytes());
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r) break;
    }
    co_return times;
}

void BM_EnvironmentGetBridge(benchmark::State& state) {
    varn_base::runtime::OwnedRuntime rt(varn_base::runtime::RuntimeOptions{.workers = 2, .max_blocking = 2, .clock = nullptr});
    auto channel = varn_transport::grpc::insecure_channel(remote().remote->h2c_target());
    std::vector<double> times;
    for (auto _ : state) {
        auto r = varn_base::runtime::spawn_on(*rt.handle(), bridge_calls(channel, kCalls), std::nullopt).wait();
        times = std::move(*r);
    }
    if (times.size() != kCalls) state.SkipWithError("a call failed");
    state.counters["p50_us"] = median_us(times);
}

void BM_EnvironmentGetGeneratedStub(benchmark::State& state) {
    auto channel = grpc::CreateChannel(remote().remote->h2c_target(), grpc::InsecureChannelCredentials());
    auto stub = varn::environment::v1::EnvironmentService::NewStub(channel);
    std::vector<double> times;
    for (auto _ : state) {
        times.clear();
        times.reserve(kCalls);
        for (size_t i = 0; i < kCalls; ++i) {
            grpc::ClientContext ctx;
            varn::environment::v1::EnvironmentGetRequest req;
            varn::environment::v1::EnvironmentGetResponse resp;
            auto t0 = Clock::now();
            auto s = stub->EnvironmentGet(&ctx, req, &resp);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!s.ok()) break;
        }
    }
    if (times.size() != kCalls) state.SkipWithError("a call failed");
    state.counters["p50_us"] = median_us(times);
}

}  // namespace

BENCHMARK(BM_EnvironmentGetGeneratedStub)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvironmentGetBridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
