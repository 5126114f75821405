#pragma once
// Process-wide permit pools that bound the storage pipeline: open files,
// buffered bytes (in permits of 1 KiB) and running compressions. Each pool is
// made on first use from the settings current then, and never resized.
// Waiting is asynchronous and strictly first-come, first-served: a large
// request at the head of a queue holds back smaller later ones.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_error_set/error_set.hpp"

namespace varn_storage {

// Permits for a buffer of `bytes`: ceil(bytes / 1024), at least 4 and at most
// 262,144 (a quarter of the memory pool, so every request can be granted).
uint32_t buffer_permits(uint64_t bytes) noexcept;

namespace concurrency {

inline constexpr uint64_t MEMORY_PERMITS_TOTAL = 0x100000;  // 1 GiB in 1 KiB permits
inline constexpr uint64_t DEFAULT_FILE_LIMIT = 10'000;
inline constexpr std::string_view kLogTarget = "varn_storage::concurrency";

// Permits of the memory pool; they go back when the permit is dropped, on
// whatever task or thread that happens.
class MemoryPermit {
public:
    explicit MemoryPermit(varn_base::sync::OwnedSemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
    uint32_t count() const noexcept { return static_cast<uint32_t>(permit_.num_permits()); }
    // Moves k permits into a new permit on the same pool; nothing (and no
    // change) when fewer than k are held.
    std::optional<MemoryPermit> split(uint32_t k);
    const std::shared_ptr<varn_base::sync::Semaphore>& pool() const noexcept { return permit_.semaphore(); }

private:
    varn_base::sync::OwnedSemaphorePermit permit_;
};

// One permit of the file-parallelism or compression pool.
using FilePermit = varn_base::sync::OwnedSemaphorePermit;
using CompressPermit = varn_base::sync::OwnedSemaphorePermit;

// The three pools with their two settings. The process has one
// (`PermitPools::global()`); tests make their own.
class PermitPools {
public:
    PermitPools() = default;
    PermitPools(const PermitPools&) = delete;
    PermitPools& operator=(const PermitPools&) = delete;

    static PermitPools& global();

    // Read by the file and compression pools when they are made.
    void set_file_count_limit(uint64_t limit) noexcept { file_count_limit_.store(limit); }
    void set_compress_task_limit(uint64_t limit) noexcept { compress_task_limit_.store(limit); }

    // The pools, each made on first use: the file pool with the file count
    // limit (0: 10,000), the memory pool with 1,048,576 permits, the
    // compression pool with the compression task limit (0: no pool, null).
    const std::shared_ptr<varn_base::sync::Semaphore>& file_parallel_limit();
    const std::shared_ptr<varn_base::sync::Semaphore>& memory_permits();
    const std::shared_ptr<varn_base::sync::Semaphore>& compress_task_limit();

private:
    std::atomic<uint64_t> file_count_limit_{0};
    std::atomic<uint64_t> compress_task_limit_{0};
    std::once_flag file_once_, memory_once_, compress_once_;
    std::shared_ptr<varn_base::sync::Semaphore> file_, memory_, compress_;
};

// The pools of `pools` (by default the process's); the pools must outlive
// the awaiting task.
//
// One file permit; a closed pool fails with "Failed to acquire file limit
// permit" (its closed error as the source).
varn_base::Task<std::expected<FilePermit, varn_error_set::TracedInternal>> acquire_file_permit(
    PermitPools& pools = PermitPools::global());
// buffer_permits(bytes) memory permits as one request; none when the pool is
// closed (the caller goes on without).
varn_base::Task<std::optional<MemoryPermit>> acquire_memory_permit(uint64_t bytes,
                                                                  PermitPools& pools = PermitPools::global());
// One compression permit; none at once when there is no compression pool.
varn_base::Task<std::optional<CompressPermit>> acquire_compress_permit(PermitPools& pools = PermitPools::global());

// Permits for one part of a buffer whose whole is paid for by `budget`: split
// off the budget while it still covers the part. Otherwise the rest of the
// budget is given back first and fresh permits are awaited: waiting for new
// permits while holding old ones could deadlock the pool when every holder
// does the same. Await it directly (it refers to the caller's budget).
varn_base::Task<std::optional<MemoryPermit>> permit_for_part(std::optional<MemoryPermit>& budget, uint64_t bytes,
                                                            PermitPools& pools = PermitPools::global());

void set_file_count_limit(uint64_t limit) noexcept;
void set_compress_task_limit(uint64_t limit) noexcept;

}  // namespace concurrency
}  // namespace varn_storage
