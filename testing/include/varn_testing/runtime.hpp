#pragma once
// A small runtime with a manual clock for each test, and a way to run a task
// on it from the test thread.
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "varn_base/clock.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/task.hpp"

namespace varn_testing {

using namespace std::chrono_literals;

struct TestRuntime {
    explicit TestRuntime(size_t workers = 4, size_t blocking = 4)
        : clock(std::make_shared<varn_base::ManualClock>()),
          rt(varn_base::runtime::RuntimeOptions{
              .workers = workers, .max_blocking = blocking, .clock = clock}) {}

    template <class T>
    varn_base::runtime::JoinHandle<T> spawn(varn_base::Task<T> t) {
        return varn_base::runtime::spawn_on(*rt.handle(), std::move(t), std::nullopt);
    }
    // Runs `t` to its end and returns its join result.
    template <class T>
    auto run(varn_base::Task<T> t) {
        return spawn(std::move(t)).wait();
    }

    std::shared_ptr<varn_base::ManualClock> clock;
    varn_base::runtime::OwnedRuntime rt;
};

// Polls `cond` from the test thread until it holds (for states that only a
// runtime thread can reach; no clock time passes).
template <class F>
void wait_until(F cond) {
    while (!cond()) std::this_thread::yield();
}

}  // namespace varn_testing
