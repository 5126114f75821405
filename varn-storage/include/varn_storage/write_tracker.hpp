#pragma once
// Bookkeeping of fragment uploads: the in-flight registry that lets one
// writer per (store, partition, address) lead the store step while the
// others wait for it, and the WriteTracker that counts background uploads so
// that a commit can wait for them and learn the first failure.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "varn_base/hash.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_storage::write_tracker {

using Partition = std::array<uint8_t, 16>;

// A one-shot, sticky completion signal: once fired, every present and
// future waiter returns at once.
class Signal {
public:
    Signal() : sem_(std::make_shared<varn_base::sync::Semaphore>(0)) {}
    void fire() { sem_->close(); }
    bool fired() const { return sem_->is_closed(); }
    // Tasks waiting on it now.
    size_t waiters() const { return sem_->queued(); }
    // Ends when the signal has fired.
    varn_base::Task<void> wait();

private:
    std::shared_ptr<varn_base::sync::Semaphore> sem_;
};

// The registry entry a leader owns: dropping it removes the key and fires
// the signal, so followers never wait on a leader that is gone.
class InFlightEntry {
public:
    InFlightEntry() = default;
    InFlightEntry(const void* store, const Partition& partition, const varn_base::Address& address,
                  std::shared_ptr<Signal> signal)
        : store_(store), partition_(partition), address_(address), signal_(std::move(signal)) {}
    InFlightEntry(InFlightEntry&& o) noexcept { *this = std::move(o); }
    InFlightEntry& operator=(InFlightEntry&& o) noexcept;
    InFlightEntry(const InFlightEntry&) = delete;
    InFlightEntry& operator=(const InFlightEntry&) = delete;
    ~InFlightEntry() { release(); }

    void release();
    bool owns() const noexcept { return signal_ != nullptr; }

private:
    const void* store_ = nullptr;
    Partition partition_{};
    varn_base::Address address_{};
    std::shared_ptr<Signal> signal_;
};

struct Leader {
    InFlightEntry entry;
};
struct Follower {
    std::shared_ptr<Signal> signal;
};

// Claims the key (store identity, partition, address): Leader when nobody
// holds it, else Follower with the holder's signal. The store is part of the
// key: two stores never wait for each other's uploads.
std::variant<Leader, Follower> in_flight(const void* store, const Partition& partition,
                                         const varn_base::Address& address);
// Claims that made their caller a leader, since the process started (a
// diagnostic: how often writers of one fragment had to run a store step).
uint64_t leader_claims() noexcept;
// The signal of the key's holder, if any; never inserts.
std::shared_ptr<Signal> lookup(const void* store, const Partition& partition, const varn_base::Address& address);

// Background uploads of one commit. Engine code holds it through a
// shared_ptr; the running tasks hold only its inner state, so await_all can
// tell whether another handle is still live.
class WriteTracker {
public:
    using FragmentCallback = std::function<void(const Fragment&, bool deduplicated)>;

    explicit WriteTracker(FragmentCallback callback = {});
    WriteTracker(const WriteTracker&) = delete;
    WriteTracker& operator=(const WriteTracker&) = delete;

    // Counts the task as pending and runs it on the runtime (with the
    // caller's context); its failure, if the first, is kept.
    static void spawn(const std::shared_ptr<WriteTracker>& tracker,
                      varn_base::Task<std::expected<void, FragmentError>> task);
    // Waits until no task is pending and takes the first failure out. Fails
    // when `tracker` is not the last handle.
    static varn_base::Task<std::expected<void, FragmentError>> await_all(std::shared_ptr<WriteTracker> tracker);

    const FragmentCallback& callback() const noexcept { return callback_; }
    uint64_t pending() const noexcept;

    struct State {
        std::atomic<uint64_t> pending{0};
        varn_base::sync::Notify idle;
        std::mutex error_mutex;
        std::optional<FragmentError> first_error;
    };

private:
    FragmentCallback callback_;
    std::shared_ptr<State> state_;
};

}  // namespace varn_storage::write_tracker
