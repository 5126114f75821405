#pragma once
// Allocation tracking: records of allocations and releases, built on the
// allocating thread and written by one background thread into a dump file.
//
// Dump format: records only, no header, each 96 bytes of unsigned
// little-endian 64-bit numbers:
//   time     microseconds since the tracker's first event
//   address  the block
//   size     requested size for an allocation, all bits set for a release
//   frames   number of frame slots that follow, always 8
//   frame[8] return addresses, innermost first, 0 for empty slots
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varn_base::allocator::detail {

inline constexpr std::size_t kFrameSlots = 8;
inline constexpr std::uint64_t kReleaseSize = ~std::uint64_t{0};

struct AllocationRecord {
    std::uint64_t time_us;
    std::uint64_t address;
    std::uint64_t size;
    std::uint64_t frame_count;
    std::uint64_t frames[kFrameSlots];
};
static_assert(sizeof(AllocationRecord) == 96);

// Set while the current thread records an event, and for good on writer
// threads: allocations made meanwhile are not recorded, which keeps the
// tracker from re-entering itself and keeps its own work out of the file.
bool thread_busy() noexcept;

class Tracker {
public:
    // `path`: the dump file, created (or truncated) by the writer thread at the
    // first event. A tracker that is destroyed stops its writer after the
    // records sent so far are written; a `detach_writer` tracker is meant to
    // live for the whole process and leaves its writer thread detached.
    explicit Tracker(std::string path, bool detach_writer = false);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // Each captures the caller's call stack. Nothing happens on a busy thread.
    void record_alloc(const void* block, std::size_t size) noexcept;
    void record_release(const void* block) noexcept;
    // A release of `old_block` (when not null), then an allocation of
    // `new_block` (when not null), both with one captured call stack.
    void record_realloc(const void* old_block, const void* new_block, std::size_t new_size) noexcept;

    // Waits until every record sent so far is written, or the writer has
    // ended. False when `timeout` passed first.
    bool wait_written(std::chrono::milliseconds timeout) noexcept;

private:
    void ensure_started() noexcept;
    std::uint64_t now_us() const noexcept;
    void send(const AllocationRecord* records, std::size_t count) noexcept;
    void writer_main() noexcept;

    const std::string path_;
    const bool detach_writer_;
    std::atomic<std::uint8_t> start_state_{0};  // 0 idle, 1 starting, 2 running
    std::chrono::steady_clock::time_point start_{};
    std::thread writer_;

    std::mutex mutex_;
    std::condition_variable queued_cv_;
    std::condition_variable written_cv_;
    std::vector<AllocationRecord> queue_;
    std::uint64_t sent_ = 0;
    std::uint64_t written_ = 0;
    bool closed_ = false;         // no more senders (destructor)
    bool receiver_gone_ = false;  // writer ended: records are dropped
};

// The process-wide tracker over "allocations.dmp" in the current directory,
// created at its first event and never destroyed. Null on a busy thread
// before it exists (its own creation allocates).
Tracker* process_tracker() noexcept;

// The process-wide tracker if an event has created it, else null.
Tracker* process_tracker_if_created() noexcept;

}  // namespace varn_base::allocator::detail
