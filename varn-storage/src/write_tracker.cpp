#include "varn_storage/write_tracker.hpp"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "varn_base/runtime.hpp"

namespace varn_storage::write_tracker {

varn_base::Task<void> Signal::wait() {
    // The semaphore never holds permits; closing it is the firing, which
    // wakes every waiter and refuses every later acquire at once.
    auto sem = sem_;
    auto acquire = sem->acquire(1);
    auto got = co_await acquire;
    (void)got;
}

namespace {

struct Key {
    const void* store;
    Partition partition;
    varn_base::Address address;
    friend bool operator==(const Key& a, const Key& b) noexcept {
        return a.store == b.store && a.partition == b.partition && a.address.hash == b.address.hash &&
               a.address.context == b.address.context;
    }
};
struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
        size_t h = 0;
        std::memcpy(&h, k.address.hash.bytes.data(), sizeof h);  // already uniform
        size_t c = 0;
        std::memcpy(&c, k.address.context.bytes.data(), sizeof c);
        size_t p = 0;
        std::memcpy(&p, k.partition.data(), sizeof p);
        return h ^ (c * 0x9E3779B97F4A7C15ull) ^ (p * 0xC2B2AE3D27D4EB4Full) ^ reinterpret_cast<uintptr_t>(k.store);
    }
};

constexpr size_t kShards = 64;
struct Shard {
    std::mutex mu;
    std::unordered_map<Key, std::shared_ptr<Signal>, KeyHash> map;
};
struct Registry {
    std::array<Shard, kShards> shards;
    Shard& shard(const Key& k) { return shards[k.address.hash.bytes[1] % kShards]; }
};
std::atomic<Registry*> g_registry{nullptr};
std::once_flag g_once;

Registry& registry() {
    std::call_once(g_once, [] { g_registry.store(new Registry(), std::memory_order_release); });  // leaked: lives to exit
    return *g_registry.load(std::memory_order_acquire);
}

}  // namespace

InFlightEntry& InFlightEntry::operator=(InFlightEntry&& o) noexcept {
    if (this != &o) {
        release();
        store_ = o.store_;
        partition_ = o.partition_;
        address_ = o.address_;
        signal_ = std::move(o.signal_);
        o.signal_.reset();
    }
    return *this;
}

void InFlightEntry::release() {
    if (!signal_) return;
    auto& reg = registry();
    Key k{store_, partition_, address_};
    auto& sh = reg.shard(k);
    {
        std::lock_guard lk(sh.mu);
        auto it = sh.map.find(k);
        if (it != sh.map.end() && it->second == signal_) sh.map.erase(it);
    }
    signal_->fire();
    signal_.reset();
}

namespace {
std::atomic<uint64_t> g_leader_claims{0};
}  // namespace

uint64_t leader_claims() noexcept { return g_leader_claims.load(std::memory_order_relaxed); }

std::variant<Leader, Follower> in_flight(const void* store, const Partition& partition,
                                         const varn_base::Address& address) {
    auto& reg = registry();
    Key k{store, partition, address};
    auto& sh = reg.shard(k);
    std::lock_guard lk(sh.mu);
    auto [it, inserted] = sh.map.try_emplace(k, nullptr);
    if (!inserted) return Follower{it->second};
    g_leader_claims.fetch_add(1, std::memory_order_relaxed);
    it->second = std::make_shared<Signal>();
    return Leader{InFlightEntry(store, partition, address, it->second)};
}

std::shared_ptr<Signal> lookup(const void* store, const Partition& partition, const varn_base::Address& address) {
    Registry* reg = g_registry.load(std::memory_order_acquire);
    if (!reg) return nullptr;
    Key k{store, partition, address};
    auto& sh = reg->shard(k);
    std::lock_guard lk(sh.mu);
    auto it = sh.map.find(k);
    return it == sh.map.end() ? nullptr : it->second;
}

WriteTracker::WriteTracker(FragmentCallback callback)
    : callback_(std::move(callback)), state_(std::make_shared<State>()) {}

uint64_t WriteTracker::pending() const noexcept { return state_->pending.load(); }

namespace {

varn_base::Task<void> run_tracked(std::shared_ptr<WriteTracker::State> state,
                                  varn_base::Task<std::expected<void, FragmentError>> task) {
    struct Done {
        WriteTracker::State* s;
        ~Done() {
            if (s->pending.fetch_sub(1) == 1) s->idle.notify_one();
        }
    } done{state.get()};
    auto result = co_await std::move(task);
    if (!result) {
        std::lock_guard lk(state->error_mutex);
        if (!state->first_error) state->first_error = std::move(result.error());
    }
}

}  // namespace

void WriteTracker::spawn(const std::shared_ptr<WriteTracker>& tracker,
                         varn_base::Task<std::expected<void, FragmentError>> task) {
    tracker->state_->pending.fetch_add(1);
    auto handle = varn_base::runtime::spawn(run_tracked(tracker->state_, std::move(task)));
    (void)handle;  // runs on by itself; dropping the handle does not cancel
}

varn_base::Task<std::expected<void, FragmentError>> WriteTracker::await_all(std::shared_ptr<WriteTracker> tracker) {
    if (tracker.use_count() > 1)
        co_return std::unexpected(
            FragmentError::internal("WriteTracker::await_all called while another Arc handle is live"));
    auto state = tracker->state_;
    while (state->pending.load() != 0) {
        auto notified = state->idle.notified();
        if (state->pending.load() == 0) break;
        co_await notified;
    }
    std::lock_guard lk(state->error_mutex);
    if (state->first_error) {
        auto e = std::move(*state->first_error);
        state->first_error.reset();
        co_return std::unexpected(std::move(e));
    }
    co_return std::expected<void, FragmentError>{};
}

}  // namespace varn_storage::write_tracker
