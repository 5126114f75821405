// Costs of the async runtime, each beside a plain std::thread + mutex /
// condition-variable version of the same work:
//  - spawning and joining tiny tasks,
//  - a three-level fan-out of 1,000,000 tiny tasks,
//  - channel throughput between two tasks,
//  - semaphore acquire/release, alone and contended.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "varn_base/channel.hpp"
#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_base/sync.hpp"

using namespace varn_base;
using namespace varn_base::runtime;

namespace {

// ------------------------------------------------------------ baseline pool

// A fixed pool of std::threads around one mutex-guarded queue.
class PlainPool {
public:
    explicit PlainPool(size_t n) {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~PlainPool() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void submit(std::function<void()> f) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
            if (q_.empty()) return;
            auto f = std::move(q_.front());
            q_.pop_front();
            lk.unlock();
            f();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

PlainPool& plain_pool() {
    static PlainPool* p = new PlainPool(handle()->worker_count());
    return *p;
}

// Counts finished jobs; the caller waits for a total.
struct Countdown {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
    explicit Countdown(size_t n) : left(n) {}
    void done() {
        std::lock_guard lk(mu);
        if (--left == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return left == 0; });
    }
};

// ------------------------------------------------------------ spawn + join

Task<int> tiny(int v) { co_return v + 1; }

Task<long> spawn_join(int n) {
    std::vector<JoinHandle<int>> hs;
    hs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) hs.push_back(spawn(tiny(i)));
    long sum = 0;
    for (auto& h : hs) sum += *co_await std::move(h);
    co_return sum;
}

void BM_SpawnJoin(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(block_on(spawn_join(n)));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnJoin)->Arg(1000)->UseRealTime();

void BM_SpawnJoin_PlainThreads(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<int> out(n);
        Countdown c(n);
        for (size_t i = 0; i < n; ++i)
            plain_pool().submit([&, i] {
                out[i] = static_cast<int>(i) + 1;
                c.done();
            });
        c.wait();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_SpawnJoin_PlainThreads)->Arg(1000)->UseRealTime();

// ------------------------------------------------------------ 1M fan-out

Task<long> fan(int level) {
    if (level == 0) co_return 1;
    std::vector<JoinHandle<long>> hs;
    hs.reserve(100);
    for (int i = 0; i < 100; ++i) hs.push_back(spawn(fan(level - 1)));
    long n = 0;
    for (auto& h : hs) n += *co_await std::move(h);
    co_return n;
}

void BM_FanOut1M(benchmark::State& state) {
    for (auto _ : state) {
        long n = block_on(fan(3));
        if (n != 1000000) state.SkipWithError("lost tasks");
    }
    state.SetItemsProcessed(state.iterations() * 1010101);
}
BENCHMARK(BM_FanOut1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void plain_fan(int level, Countdown& c) {
    if (level == 0) {
        c.done();
        return;
    }
    for (int i = 0; i < 100; ++i) plain_pool().submit([level, &c] { plain_fan(level - 1, c); });
}

void BM_FanOut1M_PlainThreads(benchmark::State& state) {
    for (auto _ : state) {
        Countdown c(1000000);
        plain_pool().submit([&c] { plain_fan(3, c); });
        c.wait();
    }
    state.SetItemsProcessed(state.iterations() * 1010101);
}
BENCHMARK(BM_FanOut1M_PlainThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ channel

Task<void> produce(sync::mpsc::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

Task<long> channel_run(int n) {
    auto [tx, rx] = sync::mpsc::channel<int>(1024);
    auto p = spawn(produce(std::move(tx), n));
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_await std::move(p);
    co_return sum;
}

void BM_ChannelThroughput(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(block_on(channel_run(n)));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelThroughput)->Arg(100000)->UseRealTime();

void BM_ChannelThroughput_PlainThreads(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::mutex mu;
        std::condition_variable not_full, not_empty;
        std::deque<int> q;
        bool done = false;
        std::thread producer([&] {
            for (int i = 0; i < n; ++i) {
                std::unique_lock lk(mu);
                not_full.wait(lk, [&] { return q.size() < 1024; });
                q.push_back(i);
                not_empty.notify_one();
            }
            std::lock_guard lk(mu);
            done = true;
            not_empty.notify_one();
        });
        long sum = 0;
        for (;;) {
            std::unique_lock lk(mu);
            not_empty.wait(lk, [&] { return !q.empty() || done; });
            if (q.empty()) break;
            sum += q.front();
            q.pop_front();
            not_full.notify_one();
        }
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelThroughput_PlainThreads)->Arg(100000)->UseRealTime();

// ------------------------------------------------------------ semaphore

Task<void> acquire_release(sync::Semaphore* s, int n) {
    for (int i = 0; i < n; ++i) {
        auto p = co_await s->acquire();
        benchmark::DoNotOptimize(p);
    }
}

Task<void> contend(sync::Semaphore* s, int tasks, int n) {
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < tasks; ++t) hs.push_back(spawn(acquire_release(s, n)));
    for (auto& h : hs) co_await std::move(h);
}

void BM_Semaphore(benchmark::State& state) {
    int tasks = static_cast<int>(state.range(0));
    constexpr int n = 10000;
    sync::Semaphore s(2);
    for (auto _ : state) block_on(contend(&s, tasks, n));
    state.SetItemsProcessed(state.iterations() * tasks * n);
}
BENCHMARK(BM_Semaphore)->Arg(1)->Arg(8)->UseRealTime();

// A counting semaphore from a mutex and a condition variable.
class PlainSemaphore {
public:
    explicit PlainSemaphore(size_t n) : n_(n) {}
    void acquire() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return n_ > 0; });
        --n_;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            ++n_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t n_;
};

void BM_Semaphore_PlainThreads(benchmark::State& state) {
    int threads = static_cast<int>(state.range(0));
    constexpr int n = 10000;
    PlainSemaphore s(2);
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < n; ++i) {
                    s.acquire();
                    s.release();
                }
            });
        for (auto& t : ts) t.join();
    }
    state.SetItemsProcessed(state.iterations() * threads * n);
}
BENCHMARK(BM_Semaphore_PlainThreads)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
