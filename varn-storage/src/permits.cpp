#include "varn_storage/permits.hpp"

#include "varn/execution_context.hpp"

#include <algorithm>

#include "varn_base/log.hpp"

namespace varn_storage {

using varn_base::Task;
using varn_base::sync::Semaphore;

uint32_t buffer_permits(uint64_t bytes) noexcept {
    uint64_t n = (bytes >> 10) + ((bytes & 0x3FF) != 0 ? 1 : 0);
    return static_cast<uint32_t>(std::max<uint64_t>(4, std::min<uint64_t>(n, 262'144)));
}

namespace concurrency {

namespace {
// Where a closed file pool is reported; users see this site in traces.
constexpr varn_error_set::Site kFilePermitSite{"varn-storage/src/concurrency", 103, 10};
}  // namespace

std::optional<MemoryPermit> MemoryPermit::split(uint32_t k) {
    auto part = permit_.split(k);
    if (!part) return std::nullopt;
    return MemoryPermit(std::move(*part));
}

PermitPools& PermitPools::global() {
    static auto* pools = new PermitPools();  // lives until the process exits
    return *pools;
}

const std::shared_ptr<Semaphore>& PermitPools::file_parallel_limit() {
    std::call_once(file_once_, [this] {
        uint64_t limit = file_count_limit_.load();
        if (limit == 0) limit = DEFAULT_FILE_LIMIT;
        varn_base::log::write(varn_base::log::kDebug, kLogTarget, "File parallel count limit set to {}", limit);
        file_ = std::make_shared<Semaphore>(limit);
    });
    return file_;
}

const std::shared_ptr<Semaphore>& PermitPools::memory_permits() {
    std::call_once(memory_once_, [this] { memory_ = std::make_shared<Semaphore>(MEMORY_PERMITS_TOTAL); });
    return memory_;
}

const std::shared_ptr<Semaphore>& PermitPools::compress_task_limit() {
    std::call_once(compress_once_, [this] {
        uint64_t limit = compress_task_limit_.load();
        if (limit == 0) return;
        varn_base::log::write(varn_base::log::kDebug, kLogTarget, "Compress task limit set to {}", limit);
        compress_ = std::make_shared<Semaphore>(limit);
    });
    return compress_;
}

Task<std::expected<FilePermit, varn_error_set::TracedInternal>> acquire_file_permit(PermitPools& pools) {
    auto acquire = Semaphore::acquire_owned(pools.file_parallel_limit(), 1);
    auto got = co_await acquire;
    if (!got) {
        co_return std::unexpected(varn_error_set::TracedInternal::from_foreign(
            got.error(), "Failed to acquire file limit permit", kFilePermitSite));
    }
    co_return std::move(*got);
}

Task<std::optional<MemoryPermit>> acquire_memory_permit(uint64_t bytes, PermitPools& pools) {
    auto acquire = Semaphore::acquire_owned(pools.memory_permits(), buffer_permits(bytes));
    auto got = co_await acquire;
    if (!got) co_return std::nullopt;
    co_return MemoryPermit(std::move(*got));
}

Task<std::optional<CompressPermit>> acquire_compress_permit(PermitPools& pools) {
    const auto& pool = pools.compress_task_limit();
    if (!pool) co_return std::nullopt;
    auto acquire = Semaphore::acquire_owned(pool, 1);
    auto got = co_await acquire;
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

Task<std::optional<MemoryPermit>> permit_for_part(std::optional<MemoryPermit>& budget, uint64_t bytes,
                                                 PermitPools& pools) {
    if (budget) {
        if (auto part = budget->split(buffer_permits(bytes))) co_return std::move(part);
        budget.reset();  // give the rest back before waiting for more
    }
    auto fresh = co_await acquire_memory_permit(bytes, pools);
    co_return std::move(fresh);
}

void set_file_count_limit(uint64_t limit) noexcept { PermitPools::global().set_file_count_limit(limit); }
void set_compress_task_limit(uint64_t limit) noexcept { PermitPools::global().set_compress_task_limit(limit); }

namespace {
// Every call context applies its options' limits to these pools: the pools
// are linked in wherever storage work can run.
void apply_call_limits(uint64_t file_count_limit, uint64_t compress_task_limit) {
    set_file_count_limit(file_count_limit);
    set_compress_task_limit(compress_task_limit);
}
[[maybe_unused]] const bool g_registered = (varn::set_call_limits_applier(&apply_call_limits), true);
}  // namespace

}  // namespace concurrency
}  // namespace varn_storage
