// The runtime's threads: workers that run tasks from a queue of our own, one
// thread for Asio's timers, an elastic blocking pool and the fixed compute
// pool. Asio stays in this file.
#include "varn_base/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "parking_queue.hpp"

namespace varn_base::runtime {
namespace {

thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;

// Numbers every runtime thread, worker or blocking; a retired number is
// never reused.
std::atomic<uint64_t> g_thread_counter{0};

constexpr std::string_view kRuntimeThreadPrefix = "varn-rt-";
constexpr std::string_view kComputeThreadPrefix = "varn-compute-";
constexpr size_t kComputeStackBytes = 262144;

void set_current_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

// A clock on the runtime's own Asio timers.
class AsioClock final : public Clock {
public:
    using Dispatch = std::function<void(std::function<void()>)>;
    AsioClock(asio::io_context& ioc, Dispatch dispatch) : ioc_(ioc), dispatch_(std::move(dispatch)) {}

    time_point now() const override { return std::chrono::steady_clock::now(); }

    TimerId schedule(time_point deadline, std::function<void()> fire) override {
        auto timer = std::make_shared<asio::steady_timer>(ioc_, deadline);
        TimerId id;
        {
            std::lock_guard lk(mu_);
            id = next_++;
            timers_.emplace(id, timer);
        }
        timer->async_wait([this, id, fire = std::move(fire)](const std::error_code&) {
            {
                std::lock_guard lk(mu_);
                if (timers_.erase(id) == 0) return;  // cancelled
            }
            dispatch_(std::move(fire));
        });
        return id;
    }

    bool cancel(TimerId id) override {
        std::shared_ptr<asio::steady_timer> t;
        {
            std::lock_guard lk(mu_);
            auto it = timers_.find(id);
            if (it == timers_.end()) return false;
            t = std::move(it->second);
            timers_.erase(it);
        }
        t->cancel();
        return true;
    }

private:
    asio::io_context& ioc_;
    Dispatch dispatch_;
    std::mutex mu_;
    TimerId next_ = 1;
    std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;
};

// Grows up to `cap` threads on demand; a thread idle for `keep_alive` exits.
class BlockingPool {
public:
    BlockingPool(Runtime* owner, size_t cap, Clock::duration keep_alive)
        : owner_(owner), cap_(cap == 0 ? 1 : cap), keep_alive_(keep_alive) {}

    void submit(std::move_only_function<void()> job) {
        if (queue_.push(std::move(job), cap_) != Queue::Pushed::NeedThread) return;
        std::lock_guard lk(mu_);
        if (stopping_) {
            queue_.thread_failed();
            return;
        }
        uint64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed);
        try {
            std::thread t([this, number] { run(number); });
            threads_.emplace(t.get_id(), std::move(t));
        } catch (const std::system_error&) {
            // No thread now: the queued job runs when a thread frees up.
            queue_.thread_failed();
        }
    }

    size_t thread_count() const {
        std::lock_guard lk(mu_);
        return threads_.size();
    }

    void shutdown() {
        std::map<std::thread::id, std::thread> threads;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            threads.swap(threads_);
        }
        queue_.stop();
        for (auto& [id, t] : threads) t.join();
        queue_.clear();
    }

private:
    using Queue = detail::ParkingQueue<std::move_only_function<void()>>;

    void run(uint64_t number) {
        set_current_thread_name(thread_name(kRuntimeThreadPrefix, number));
        t_runtime = owner_;
        Queue::Sleeper me;
        while (auto job = queue_.take(me, keep_alive_)) {
            (*job)();
            job.reset();
        }
        // Retired (idle too long, or stopped): its number is gone for good;
        // the next thread takes a new one. The thread detaches itself: nobody
        // may be left to join it (the engine's runtime lives until the
        // process exits). After the lock is released below it touches
        // nothing of the pool.
        std::lock_guard lk(mu_);
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
            self->second.detach();
            threads_.erase(self);
        }
    }

    Runtime* owner_;
    size_t cap_;
    Clock::duration keep_alive_;
    Queue queue_{true};
    mutable std::mutex mu_;  // the thread list
    std::map<std::thread::id, std::thread> threads_;
    bool stopping_ = false;
};

// Tasks run on the workers, fed by a queue of our own; Asio drives only the
// timers, on one thread of their own, whose handlers hand each firing to the
// workers.
class AsioRuntime final : public Runtime {
public:
    explicit AsioRuntime(RuntimeOptions opts)
        : opts_(std::move(opts)),
          guard_(asio::make_work_guard(ioc_)),
          blocking_(this, opts_.max_blocking, opts_.blocking_keep_alive) {
        if (opts_.workers == 0) opts_.workers = 1;
        clock_ = opts_.clock ? opts_.clock
                             : std::make_shared<AsioClock>(ioc_, [this](std::function<void()> fire) {
                                   post_job([fire = std::move(fire)](bool dropped) {
                                       if (!dropped) fire();
                                   });
                               });
    }

    void start() {
        for (size_t i = 0; i < opts_.workers; ++i) {
            uint64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed);
            workers_.emplace_back([this, number, queue = queue_] {
                set_current_thread_name(thread_name(kRuntimeThreadPrefix, number));
                t_runtime = this;
                t_worker = true;
                work(*queue);
                t_worker = false;
                t_runtime = nullptr;
            });
        }
        uint64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed);
        timers_ = std::thread([this, number] {
            set_current_thread_name(thread_name(kRuntimeThreadPrefix, number));
            ioc_.run();
        });
    }

    ~AsioRuntime() override {
        shutdown();
        // Tasks woken after the shutdown queued runs too: end them before
        // the queue goes.
        drop_queued();
    }

    Flavor flavor() const noexcept override { return Flavor::MultiThread; }
    Clock& clock() noexcept override { return *clock_; }
    size_t worker_count() const noexcept override { return opts_.workers; }

    void post(void (*fn)(void*), void* arg) override {
        post_job([fn, arg](bool dropped) {
            if (!dropped) fn(arg);
        });
    }

    void post_continuation(void (*fn)(void*), void* arg) override {
        continue_job([fn, arg](bool dropped) {
            if (!dropped) fn(arg);
        });
    }

    void post_owned(std::shared_ptr<void> owner, void (*fn)(void*), void (*drop)(void*), void* arg,
                    bool continuation) override {
        Job job = [owner = std::move(owner), fn, drop, arg](bool dropped) { (dropped ? drop : fn)(arg); };
        if (continuation)
            continue_job(std::move(job));
        else
            post_job(std::move(job));
    }

    void post_blocking(std::move_only_function<void()> job) override { blocking_.submit(std::move(job)); }
    size_t blocking_threads() const override { return blocking_.thread_count(); }

    void shutdown() override {
        std::lock_guard lk(shutdown_mu_);
        if (stopped_) return;
        stopped_ = true;
        guard_.reset();
        ioc_.stop();
        queue_->stop();
        auto join = [](std::thread& t) {
            if (!t.joinable()) return;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();  // the last handle went on a worker: it ends by itself
            else
                t.join();
        };
        join(timers_);
        for (auto& t : workers_) join(t);
        blocking_.shutdown();
        drop_queued();
    }

private:
    // A queued run; `dropped` is true when the runtime ends it unrun at
    // shutdown: a task's run then ends the task's frames, anything else is
    // simply not run.
    using Job = std::move_only_function<void(bool dropped)>;
    using Queue = detail::ParkingQueue<Job>;

    void post_job(Job job) { (void)queue_->push(std::move(job)); }

    void continue_job(Job job) {
        if (t_runtime == this && t_worker && t_continuations != nullptr)
            t_continuations->emplace_back(std::move(job));
        else
            post_job(std::move(job));
    }

    // Ends the runs still queued once the workers are gone, here and now:
    // each ends its task's frames, which may wake others whose runs are
    // queued (the stopped queue keeps them) and ended in the same pass. Not
    // on a worker that ends its own runtime: the task it is running may be
    // queued again, and its frame is in use; that queue goes with the
    // runtime.
    void drop_queued() {
        if (t_runtime == this && t_worker) return;
        for (;;) {
            auto runs = queue_->take_all();
            if (runs.empty()) return;
            for (auto& run : runs) run(true);
        }
    }

    // A worker's loop. Work that a job continues (post_continuation) is
    // queued behind it once it ends, without waking another worker; the
    // queue wakes one when more is left than this worker takes next. The
    // worker holds its own share of the queue: when the last handle of the
    // runtime goes inside a job, the runtime is gone once that job returns.
    static void work(Queue& queue) {
        Queue::Sleeper me;
        std::vector<Job> continuations;
        t_continuations = &continuations;
        while (auto job = queue.take(me)) {
            (*job)(false);
            job.reset();
            if (!continuations.empty()) queue.push_quiet(continuations);
        }
        t_continuations = nullptr;
    }

    static thread_local std::vector<Job>* t_continuations;

    RuntimeOptions opts_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>(false, true);
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
    std::thread timers_;
    std::mutex shutdown_mu_;
    bool stopped_ = false;
};

thread_local std::vector<AsioRuntime::Job>* AsioRuntime::t_continuations = nullptr;

}  // namespace

// ------------------------------------------------------------ sizing

std::optional<uint64_t> parse_count(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v == 0) return std::nullopt;
    return v;
}

std::optional<uint64_t> env_count(const char* name) { return env_count(name, process_env); }

std::optional<uint64_t> env_count(const char* name, const EnvLookup& env) {
    auto v = env(name);
    if (!v || !valid_utf8(*v)) return std::nullopt;
    return parse_count(*v);
}

uint64_t cpu_count() noexcept {
    uint64_t process = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) process = std::max<uint64_t>(1, CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return std::max<uint64_t>(process, online > 0 ? static_cast<uint64_t>(online) : 1);
}

ThreadCounts default_counts(uint64_t c) noexcept {
    c = std::max<uint64_t>(c, 1);
    return ThreadCounts{
        .workers = std::max<uint64_t>(c, 2),
        .blocking = std::min<uint64_t>(2 * c + 2, 128),
        .compute = std::max<uint64_t>(c - 1, 2),
    };
}

ThreadCounts apportion(ThreadCounts d, uint64_t n) noexcept {
    const uint64_t defaults[3] = {d.workers, d.blocking, d.compute};
    const uint64_t total = defaults[0] + defaults[1] + defaults[2];
    if (n >= total) return d;
    uint64_t share[3], rem[3];
    for (int i = 0; i < 3; ++i) {
        // n < total <= 3 * 128 + ... keeps these products far from overflow.
        unsigned __int128 p = static_cast<unsigned __int128>(n) * defaults[i];
        share[i] = std::max<uint64_t>(static_cast<uint64_t>(p / total), 2);
        rem[i] = static_cast<uint64_t>(p % total);
    }
    auto sum = [&] { return share[0] + share[1] + share[2]; };
    while (sum() > n) {
        int pick = -1;
        for (int i = 0; i < 3; ++i)  // ">=" lets the later one win a tie
            if (share[i] > 2 && (pick < 0 || share[i] >= share[pick])) pick = i;
        if (pick < 0) break;
        --share[pick];
    }
    while (sum() < n) {
        int pick = -1;
        for (int i = 0; i < 3; ++i)
            if (rem[i] != 0 && (pick < 0 || rem[i] >= rem[pick])) pick = i;
        if (pick < 0) break;
        ++share[pick];
        rem[pick] = 0;
    }
    return ThreadCounts{share[0], share[1], share[2]};
}

ThreadCounts thread_counts_from(const EnvLookup& env, uint64_t cpus) {
    auto d = default_counts(cpus);
    if (auto n = env_count("VARN_MAX_THREADS", env)) return apportion(d, *n);
    return d;
}

ThreadCounts thread_counts() { return thread_counts_from(process_env, cpu_count()); }

uint64_t compute_threads_from(const EnvLookup& env, uint64_t cpus) {
    if (auto n = env_count("VARN_COMPUTE_THREADS", env)) return *n;
    return thread_counts_from(env, cpus).compute;
}

uint64_t compute_threads() { return compute_threads_from(process_env, cpu_count()); }

std::string thread_name(std::string_view prefix, uint64_t number) {
    constexpr size_t kMax = 15;
    std::string digits = std::to_string(number);
    if (prefix.size() + digits.size() <= kMax) return std::string(prefix) + digits;
    if (digits.size() >= kMax) return digits.substr(digits.size() - kMax);
    return std::string(prefix.substr(0, kMax - digits.size())) + digits;
}

// ------------------------------------------------------------ runtimes

Handle build(RuntimeOptions options) {
    auto rt = std::make_shared<AsioRuntime>(std::move(options));
    try {
        rt->start();
    } catch (const std::system_error& e) {
        fatal(fmt::format("Failed to create runtime: {}", e.what()));
    }
    return rt;
}

Runtime* current() noexcept { return t_runtime; }
bool on_worker_thread() noexcept { return t_worker; }

Handle handle() {
    if (t_runtime != nullptr) return t_runtime->shared_from_this();
    // Leaked on purpose: the engine runtime outlives every static destructor.
    static std::mutex* slot_mu = new std::mutex();
    static Handle* slot = nullptr;
    std::lock_guard lk(*slot_mu);
    if (slot == nullptr) {
        auto workers = env_count("VARN_WORKER_THREADS").value_or(thread_counts().workers);
        auto blocking = env_count("VARN_BLOCKING_THREADS").value_or(thread_counts().blocking);
        slot = new Handle(build(RuntimeOptions{
            .workers = static_cast<size_t>(workers),
            .max_blocking = static_cast<size_t>(blocking),
            .blocking_keep_alive = std::chrono::seconds(10),
            .clock = nullptr,
        }));
        // Warm-up: build the compute pool in the background; nobody waits.
        (*slot)->post([](void*) { compute_pool(); }, nullptr);
    }
    return *slot;
}

// ------------------------------------------------------------ compute pool

struct ComputePool::Impl {
    detail::ParkingQueue<std::move_only_function<void()>> queue{true};
    std::vector<pthread_t> threads;

    struct Start {
        Impl* pool;
        size_t index;
    };

    static void* entry(void* arg) {
        auto* s = static_cast<Start*>(arg);
        Impl* pool = s->pool;
        set_current_thread_name(thread_name(kComputeThreadPrefix, s->index));
        delete s;
        pool->run();
        return nullptr;
    }

    void run() {
        decltype(queue)::Sleeper me;
        while (auto job = queue.take(me)) {
            (*job)();
            job.reset();
        }
    }
};

ComputePool::ComputePool(size_t threads) : impl_(new Impl()) {
    if (threads == 0) threads = 1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kComputeStackBytes);
    for (size_t i = 0; i < threads; ++i) {
        pthread_t t;
        auto* start = new Impl::Start{impl_, i};
        int rc = pthread_create(&t, &attr, &Impl::entry, start);
        if (rc != 0) {
            delete start;
            pthread_attr_destroy(&attr);
            fatal(fmt::format("Failed to build compute pool: {}", std::system_category().message(rc)));
        }
        impl_->threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
}

ComputePool::~ComputePool() {
    impl_->queue.stop();
    for (pthread_t t : impl_->threads) pthread_join(t, nullptr);
    delete impl_;
}

size_t ComputePool::size() const noexcept { return impl_->threads.size(); }

void ComputePool::spawn(std::move_only_function<void()> job) {
    auto ctx = task_local::get().value_or(task_local::Value{});
    auto wrapped = [job = std::move(job), ctx = std::move(ctx)]() mutable {
        task_local::detail::SlotGuard guard(ctx ? &ctx : nullptr);
        try {
            job();
        } catch (const Panic& p) {
            fatal(fmt::format("compute job panicked: {}", p.message()));
        } catch (const std::exception& e) {
            fatal(fmt::format("compute job panicked: {}", e.what()));
        }
    };
    (void)impl_->queue.push(std::move(wrapped));
}

ComputePool& compute_pool() {
    static ComputePool* pool = new ComputePool(static_cast<size_t>(compute_threads()));
    return *pool;
}

}  // namespace varn_base::runtime
