#include "alloc_tracker.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "varn_base/panic.hpp"

namespace varn_base::allocator::detail {
namespace {

// Trivial and constant-initialised: no allocation and no initialiser call on
// first access, so it is safe inside the allocation path.
constinit thread_local bool t_busy = false;

// Sets the busy flag for its scope; `entered()` is false when the thread was
// busy already, in which case nothing may be recorded.
class BusyScope {
public:
    BusyScope() noexcept : entered_(!t_busy) { t_busy = true; }
    ~BusyScope() {
        if (entered_) t_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

// Fills `frames` with the call stack from `from` outwards: `from` is the
// recording routine's return address, the first frame that is not the
// tracker's own. It is looked for rather than counted, because a sanitizer's
// interceptor of backtrace() adds a frame of its own.
[[gnu::noinline]] void capture_frames(const void* from, std::uint64_t (&frames)[kFrameSlots]) noexcept {
    constexpr int kOwn = 3;  // an interceptor, this routine, the recording routine
    void* raw[kFrameSlots + kOwn];
    const int n = ::backtrace(raw, static_cast<int>(kFrameSlots + kOwn));
    int first = 2;  // this routine and the recording routine
    for (int i = 0; i < n && i <= kOwn; ++i) {
        if (raw[i] == from) {
            first = i;
            break;
        }
    }
    std::size_t slot = 0;
    for (int i = first; i < n && slot < kFrameSlots; ++i) {
        if (raw[i] == nullptr) break;
        frames[slot++] = reinterpret_cast<std::uintptr_t>(raw[i]);
    }
    // Keeps this call from becoming a tail call, which would drop a frame.
    asm volatile("" ::: "memory");
}

AllocationRecord make_record(std::uint64_t time_us, const void* block, std::uint64_t size) noexcept {
    AllocationRecord r{};
    r.time_us = time_us;
    r.address = reinterpret_cast<std::uintptr_t>(block);
    r.size = size;
    r.frame_count = kFrameSlots;
    return r;
}

// Writes `len` bytes whole unless an error other than an interruption stops
// it. Returns the number of bytes written.
std::size_t write_fully(int fd, const unsigned char* data, std::size_t len) noexcept {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Writes a batch of records. A failed write loses the record it was in; the
// next record starts again at its own boundary, so the file stays a sequence
// of whole records as long as writes succeed.
void write_records(int fd, const std::vector<AllocationRecord>& records) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
    const std::size_t total = records.size() * sizeof(AllocationRecord);
    std::size_t pos = 0;
    while (pos < total) {
        pos += write_fully(fd, bytes + pos, total - pos);
        if (pos < total) {
            // Skip to the start of the next record.
            pos = (pos / sizeof(AllocationRecord) + 1) * sizeof(AllocationRecord);
        }
    }
}

alignas(Tracker) unsigned char g_process_storage[sizeof(Tracker)];
constinit std::atomic<Tracker*> g_process{nullptr};
constinit std::atomic<bool> g_process_claimed{false};

}  // namespace

bool thread_busy() noexcept { return t_busy; }

Tracker::Tracker(std::string path, bool detach_writer) : path_(std::move(path)), detach_writer_(detach_writer) {}

Tracker::~Tracker() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    queued_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void Tracker::ensure_started() noexcept {
    if (start_state_.load(std::memory_order_acquire) == 2) [[likely]]
        return;
    std::uint8_t expected = 0;
    if (!start_state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        while (start_state_.load(std::memory_order_acquire) != 2) sched_yield();
        return;
    }
    // The first capture loads the unwinder library (dlopen, C heap); do it
    // here, once, under the busy flag, rather than in some later event.
    void* warm[1];
    ::backtrace(warm, 1);
    try {
        writer_ = std::thread([this] { writer_main(); });
        if (detach_writer_) writer_.detach();
    } catch (...) {
        fatal("failed to spawn thread");
    }
    start_ = std::chrono::steady_clock::now();
    start_state_.store(2, std::memory_order_release);
}

std::uint64_t Tracker::now_us() const noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void Tracker::send(const AllocationRecord* records, std::size_t count) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return;
        try {
            queue_.insert(queue_.end(), records, records + count);
        } catch (...) {
            return;  // out of memory for the queue: the records are lost
        }
        sent_ += count;
    }
    queued_cv_.notify_one();
}

[[gnu::noinline]] void Tracker::record_alloc(const void* block, std::size_t size) noexcept {
    BusyScope busy;
    if (!busy.entered()) return;
    ensure_started();
    AllocationRecord r = make_record(now_us(), block, size);
    capture_frames(__builtin_return_address(0), r.frames);
    send(&r, 1);
}

[[gnu::noinline]] void Tracker::record_release(const void* block) noexcept {
    BusyScope busy;
    if (!busy.entered()) return;
    ensure_started();
    AllocationRecord r = make_record(now_us(), block, kReleaseSize);
    capture_frames(__builtin_return_address(0), r.frames);
    send(&r, 1);
}

[[gnu::noinline]] void Tracker::record_realloc(const void* old_block, const void* new_block,
                                               std::size_t new_size) noexcept {
    if (old_block == nullptr && new_block == nullptr) return;
    BusyScope busy;
    if (!busy.entered()) return;
    ensure_started();
    const std::uint64_t time = now_us();
    std::uint64_t frames[kFrameSlots] = {};
    capture_frames(__builtin_return_address(0), frames);
    AllocationRecord pair[2];
    std::size_t n = 0;
    if (old_block != nullptr) pair[n++] = make_record(time, old_block, kReleaseSize);
    if (new_block != nullptr) pair[n++] = make_record(time, new_block, new_size);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(pair[i].frames, frames, sizeof frames);
    send(pair, n);
}

bool Tracker::wait_written(std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(mutex_);
    return written_cv_.wait_for(lock, timeout, [this] { return receiver_gone_ || written_ >= sent_; });
}

void Tracker::writer_main() noexcept {
    t_busy = true;  // for good: nothing this thread allocates is recorded
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            std::vector<AllocationRecord>().swap(queue_);
        }
        written_cv_.notify_all();
        return;
    }
    std::vector<AllocationRecord> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            queued_cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
            if (queue_.empty()) break;  // closed and drained
            batch.swap(queue_);
        }
        write_records(fd, batch);
        {
            std::lock_guard lock(mutex_);
            written_ += batch.size();
        }
        written_cv_.notify_all();
        batch.clear();
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
    }
    written_cv_.notify_all();
}

Tracker* process_tracker() noexcept {
    if (Tracker* t = g_process.load(std::memory_order_acquire)) [[likely]]
        return t;
    // Creating the tracker allocates; those allocations must not come back
    // here on this thread, so a busy thread gets null and records nothing.
    BusyScope busy;
    if (!busy.entered()) return g_process.load(std::memory_order_acquire);
    if (!g_process_claimed.exchange(true, std::memory_order_acq_rel)) {
        Tracker* t = ::new (static_cast<void*>(g_process_storage)) Tracker("allocations.dmp", true);
        g_process.store(t, std::memory_order_release);
        return t;
    }
    Tracker* t;
    while ((t = g_process.load(std::memory_order_acquire)) == nullptr) sched_yield();
    return t;
}

Tracker* process_tracker_if_created() noexcept { return g_process.load(std::memory_order_acquire); }

}  // namespace varn_base::allocator::detail
