#include "varn_storage/write.hpp"

#include <fmt/format.h>

#include <cstring>
#include <variant>
#include <vector>

#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/chunker.hpp"
#include "varn_storage/compress_pool.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/hash_file.hpp"
#include "varn_storage/messages.hpp"
#include "varn_storage/retry.hpp"

namespace varn_storage::write {

namespace kind = varn_error_set::kind;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;
using varn_error_set::fail;
using write_tracker::Follower;
using write_tracker::InFlightEntry;
using write_tracker::Leader;
using write_tracker::WriteTracker;

std::atomic<uint32_t>& compression_mode() noexcept {
    static std::atomic<uint32_t> mode{0};
    return mode;
}

namespace {

// Keeps bits 0-9, 16, 17 and 19-21: the remote bit goes, and so does
// anything a stored header must not carry.
constexpr uint32_t kLocalOnlyMask = 0x3B03FF;

const void* store_key(const Store& store) noexcept { return store.store().get(); }

bool counts_as_stored(const QueryOutcome& q, bool require_payload, bool has_remote) noexcept {
    return q.kind == local::MatchFull && (!require_payload || (q.fragment.flags & QUERY_FLAG_PAYLOAD) != 0) &&
           (!has_remote || (q.fragment.flags & QUERY_FLAG_REMOTE) != 0);
}

uint32_t algorithm_of_mode() noexcept {
    const uint32_t mode = compression_mode().load(std::memory_order_relaxed);
    return (mode >= 1 && mode <= 4) ? mode : compress::kAlgorithmZstd;
}

// The remote put, SlowDown retried with its own backoff.
Task<std::expected<void, FragmentError>> put_remote(Remote remote, Address address, Fragment fragment, Bytes payload) {
    auto backoff = default_backoff();
    for (;;) {
        auto done = co_await remote->put(address, fragment, payload);
        if (done) co_return done;
        if (!done.error().template is<varn_error_set::kind::SlowDown>()) co_return done;
        const bool again = co_await backoff.wait();
        if (!again) co_return fail(kind::SlowDown{});
    }
}

// The local put, SlowDown retried with its own backoff.
Task<std::expected<void, FragmentError>> put_local(Store store, Partition partition, Address address,
                                                   Fragment fragment, std::optional<Bytes> payload) {
    auto backoff = default_backoff();
    for (;;) {
        auto done = co_await store.put(partition, address, to_local(fragment), payload, false);
        if (done) co_return std::expected<void, FragmentError>{};
        if (!done.error().template is<varn_error_set::kind::SlowDown>())
            co_return varn_error_set::forward_into<FragmentError>(std::move(done), messages::kStorePut);
        const bool again = co_await backoff.wait();
        if (!again) co_return fail(kind::SlowDown{});
    }
}

}  // namespace

Task<QueryOutcome> query_fragment(Store store, Partition partition, Address address) {
    auto found = co_await store.get_metadata(partition, address, local::MatchFull);
    if (!found) co_return QueryOutcome{};
    co_return QueryOutcome{from_local(found->first), found->second};
}

Task<std::expected<std::pair<Address, Fragment>, FragmentError>> store_fragment_payload(StoreStep step) {
    bool reuse_local = (step.query.fragment.flags & QUERY_FLAG_PAYLOAD) != 0 && step.query.kind != local::MatchNone;
    const bool held_remotely =
        (step.query.fragment.flags & QUERY_FLAG_REMOTE) != 0 && step.query.kind == local::MatchFull;
    Fragment fragment = step.fragment;
    Bytes payload = step.payload;

    if (reuse_local) {
        reuse_local = false;
        auto loaded = co_await step.store.get(step.partition, step.address, local::MatchHash);
        if (loaded) {
            auto hash = compress::verify_fragment_hash(from_local(loaded->first), loaded->second.span());
            if (hash && *hash == step.address.hash) {
                // The stored form carries no query bits of its own.
                fragment = from_local(loaded->first);
                fragment.flags &= ~(QUERY_FLAG_PAYLOAD | QUERY_FLAG_REMOTE);
                payload = std::move(loaded->second);
                reuse_local = true;
            }
        }
    }

    const uint32_t algorithm = algorithm_of_mode();
    if (!reuse_local && algorithm != compress::kAlgorithmNone) {
        auto permit = co_await concurrency::acquire_compress_permit();
        auto packed = co_await compress::pool::compress_on_pool(fragment, payload, algorithm);
        permit.reset();
        if (packed) {
            fragment = packed->fragment;
            payload = std::move(packed->payload);
        }
    }

    bool uploaded = held_remotely;
    if (!held_remotely && step.remote) {
        auto sent = co_await put_remote(step.remote, step.address, fragment, payload);
        uploaded = sent.has_value();
    }

    if (uploaded)
        fragment.flags |= QUERY_FLAG_REMOTE;
    else
        fragment.flags &= kLocalOnlyMask;
    std::optional<Bytes> local_payload;
    if (!uploaded || step.require_payload) local_payload = payload;

    auto put = co_await put_local(step.store, step.partition, step.address, fragment, std::move(local_payload));
    step.permit.reset();
    step.entry.release();
    step.remote.reset();
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return std::pair<Address, Fragment>{step.address, fragment};
}

namespace {

// Upload of a tracked leader.
Task<std::expected<void, FragmentError>> upload_task(StoreStep step) {
    auto done = co_await store_fragment_payload(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, FragmentError>{};
}

// Check of a tracked follower: after its leader ended, the fragment must be
// there (on the remote or with its payload).
Task<std::expected<void, FragmentError>> verify_task(Store store, Partition partition, Address address,
                                                     std::shared_ptr<write_tracker::Signal> signal) {
    co_await signal->wait();
    signal.reset();
    auto q = co_await query_fragment(store, partition, address);
    if (q.kind == local::MatchFull && (q.fragment.flags & (QUERY_FLAG_REMOTE | QUERY_FLAG_PAYLOAD)) != 0)
        co_return std::expected<void, FragmentError>{};
    co_return std::unexpected(FragmentError::internal(fmt::format("leader upload failed for {}", address.to_text())));
}

Task<std::expected<StoredFragment, FragmentError>> tracked_write(Bytes payload, Partition partition, Address address,
                                                               Fragment fragment, std::optional<MemoryPermit> permit,
                                                               Store store, Remote remote, Tracker tracker,
                                                               bool require_payload) {
    auto claim = write_tracker::in_flight(store_key(store), partition, address);
    if (auto* follower = std::get_if<Follower>(&claim)) {
        permit.reset();
        payload = Bytes();
        WriteTracker::spawn(tracker, verify_task(store, partition, address, std::move(follower->signal)));
        co_return StoredFragment{address, fragment, true};
    }
    InFlightEntry entry = std::move(std::get<Leader>(claim).entry);
    auto q = co_await query_fragment(store, partition, address);
    if (counts_as_stored(q, require_payload, remote != nullptr)) {
        entry.release();
        co_return StoredFragment{address, q.fragment, true};
    }
    const bool dedup = q.kind != local::MatchNone;
    StoreStep step{store,  partition, address,         fragment, std::move(payload), std::move(remote), q,
                   std::move(permit), require_payload, std::move(entry)};
    WriteTracker::spawn(tracker, upload_task(std::move(step)));
    co_return StoredFragment{address, fragment, dedup};
}

// A direct write: the caller waits for the store step. Every writer of the
// same (store, partition, address) runs through the registry, so concurrent
// writers run one store step. After its leader's signal a follower asks the
// store once: stored, it returns deduplicated without claiming the key again
// (many copies of one chunk would otherwise lead one after another). A
// follower whose leader failed does not report success on faith: it finds
// the fragment still missing and leads itself.
Task<std::expected<StoredFragment, FragmentError>> direct_write(Bytes payload, Partition partition, Address address,
                                                              Fragment fragment, std::optional<MemoryPermit> permit,
                                                              Store store, Remote remote, bool require_payload) {
    for (;;) {
        auto claim = write_tracker::in_flight(store_key(store), partition, address);
        if (auto* follower = std::get_if<Follower>(&claim)) {
            auto signal = std::move(follower->signal);
            co_await signal->wait();
            signal.reset();
            auto after = co_await query_fragment(store, partition, address);
            if (counts_as_stored(after, require_payload, remote != nullptr))
                co_return StoredFragment{address, after.fragment, true};
            continue;  // the leader failed: claim the key again
        }
        InFlightEntry entry = std::move(std::get<Leader>(claim).entry);
        auto q = co_await query_fragment(store, partition, address);
        if (counts_as_stored(q, require_payload, remote != nullptr)) {
            entry.release();
            co_return StoredFragment{address, q.fragment, true};
        }
        const bool dedup = q.kind != local::MatchNone;
        StoreStep step{store,  partition, address,         fragment, std::move(payload), std::move(remote), q,
                       std::move(permit), require_payload, std::move(entry)};
        auto done = co_await store_fragment_payload(std::move(step));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return StoredFragment{address, done->second, dedup};
    }
}

}  // namespace

Task<std::expected<StoredFragment, FragmentError>> store_fragment(Bytes payload, Partition partition, Address address,
                                                                 Fragment fragment, std::optional<MemoryPermit> permit,
                                                                 Store store, Remote remote, Tracker tracker,
                                                                 bool require_payload) {
    if (auto checked = check_fragment(address, fragment, payload.size()); !checked)
        co_return std::unexpected(std::move(checked.error()));
    if (!tracker)
        co_return co_await direct_write(std::move(payload), partition, address, fragment, std::move(permit),
                                        std::move(store), std::move(remote), require_payload);
    auto done = co_await tracked_write(std::move(payload), partition, address, fragment, std::move(permit), store,
                                       std::move(remote), tracker, require_payload);
    if (done && tracker->callback()) tracker->callback()(done->fragment, done->deduplicated);
    co_return done;
}

Task<std::expected<StoredFragment, FragmentError>> write_buffer(WriteOptions options, Store store, Bytes content,
                                                               Partition partition, varn_base::AddressContext context,
                                                               Remote remote, Tracker tracker,
                                                               std::optional<MemoryPermit> permit) {
    const uint64_t n = content.size();
    if (n > FRAGMENT_SIZE_THRESHOLD)
        co_return co_await fragment_engine::write_chunked(std::move(content), false, std::move(permit),
                                                          std::move(store), partition, context, options,
                                                          std::move(remote), std::move(tracker));
    if (options.copy_input) content = Bytes::copy_of(content.span());
    const Address address{varn_base::Hash::of(content.span()), context};
    const Fragment fragment{options.option_flags(), static_cast<uint32_t>(n), n};
    if (!permit) permit = co_await concurrency::acquire_memory_permit(n);
    co_return co_await store_fragment(std::move(content), partition, address, fragment, std::move(permit),
                                      std::move(store), std::move(remote), std::move(tracker),
                                      options.flag_revision_data != 0);
}

namespace {

Task<std::expected<StoredFragment, FragmentError>> store_list_fragment(ListFragment piece, Store store,
                                                                      Partition partition, Remote remote,
                                                                      Tracker tracker, bool require_payload,
                                                                      std::optional<MemoryPermit> permit) {
    co_return co_await store_fragment(std::move(piece.payload), partition, piece.address, piece.fragment,
                                      std::move(permit), std::move(store), std::move(remote), std::move(tracker),
                                      require_payload);
}

}  // namespace

Task<std::expected<StoredFragment, FragmentError>> write_list(Store store, Partition partition,
                                                             varn_base::AddressContext context, Bytes list,
                                                             uint64_t covered, WriteOptions options, bool hash_only,
                                                             Remote remote, Tracker tracker) {
    auto fragments = lay_out_list(std::move(list), covered, context, options.option_flags());
    const bool require_payload = options.flag_revision_data != 0;
    if (hash_only) co_return StoredFragment{fragments.back().address, fragments.back().fragment, false};
    // Pieces of a long list (and any parent lists below the top) are stored
    // concurrently; the top list last, once everything it names is stored.
    std::optional<FragmentError> first_error;
    if (fragments.size() > 1) {
        varn_base::runtime::JoinSet<std::expected<StoredFragment, FragmentError>> set;
        for (size_t i = 0; i + 1 < fragments.size(); ++i) {
            auto permit = co_await concurrency::acquire_memory_permit(fragments[i].payload.size());
            set.spawn(store_list_fragment(std::move(fragments[i]), store, partition, remote, tracker,
                                          require_payload, std::move(permit)));
        }
        for (;;) {
            auto next = co_await set.join_next();
            if (!next) break;
            if (!*next) {
                if (!first_error) first_error = FragmentError::internal(std::string(messages::kTaskFailure));
            } else if (!**next && !first_error) {
                first_error = std::move((*next)->error());
            }
        }
    }
    if (first_error) co_return std::unexpected(std::move(*first_error));
    // The top list always keeps its payload locally (dedup demands it), so
    // reading the content never starts with a remote fetch of its list.
    auto top = std::move(fragments.back());
    auto permit = co_await concurrency::acquire_memory_permit(top.payload.size());
    co_return co_await store_list_fragment(std::move(top), std::move(store), partition, std::move(remote),
                                           std::move(tracker), true, std::move(permit));
}

}  // namespace varn_storage::write

namespace varn_storage::fragment_engine {

using namespace varn_storage::write;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;

namespace {

struct ChunkResult {
    uint64_t index = 0;
    uint64_t offset = 0;
    Address address;
};

// `hold` (if any) goes when the chunk's store step has ended.
Task<std::expected<ChunkResult, FragmentError>> chunk_task(Bytes chunk, Partition partition,
                                                           varn_base::AddressContext context, Fragment fragment,
                                                           std::optional<MemoryPermit> permit, Store store,
                                                           Remote remote, Tracker tracker, uint64_t index,
                                                           uint64_t offset, bool copy_input, bool require_payload,
                                                           std::shared_ptr<const void> hold = nullptr) {
    if (copy_input) chunk = Bytes::copy_of(chunk.span());
    const Address address{varn_base::Hash::of(chunk.span()), context};
    auto stored = co_await store_fragment(std::move(chunk), partition, address, fragment, std::move(permit),
                                          std::move(store), std::move(remote), std::move(tracker), require_payload);
    hold.reset();
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return ChunkResult{index, offset, address};
}

// Keeps the first failure of a finished chunk task; writes the entry of a
// stored one into the list.
void settle_chunk(std::optional<FragmentError>& first_error, std::vector<uint8_t>& list,
                  std::expected<std::expected<ChunkResult, FragmentError>, varn_base::runtime::JoinError> next) {
    if (!next) {
        if (!first_error) first_error = FragmentError::internal(std::string(messages::kTaskFailure));
        return;
    }
    auto& result = *next;
    if (!result) {
        if (!first_error) first_error = std::move(result.error());
        return;
    }
    const size_t entries = list.size() / FRAGMENT_LIST_ENTRY_SIZE;
    if (result->index >= entries) list.resize((result->index + 1) * FRAGMENT_LIST_ENTRY_SIZE);
    write_list_entry(list, result->index, result->address.hash, result->offset);
}

// Hash-only: a bounded number of compute jobs, each hashing a run of
// consecutive chunks straight into its entries of the list.
constexpr size_t kHashBatches = 64;

}  // namespace

Task<std::expected<StoredFragment, FragmentError>> write_chunked(Bytes content, bool hash_only,
                                                                std::optional<MemoryPermit> permit, Store store,
                                                                Partition partition, varn_base::AddressContext context,
                                                                WriteOptions options, Remote remote, Tracker tracker) {
    const uint64_t n = content.size();
    auto ranges = co_await chunk_ranges(content, options.fixed_chunk_size);
    if (!ranges) co_return std::unexpected(std::move(ranges.error()));
    const uint32_t flags = options.option_flags();
    const bool require_payload = options.flag_revision_data != 0;

    if (ranges->size() == 1 && (*ranges)[0].start == 0 && (*ranges)[0].end == n) {
        Bytes chunk = options.copy_input ? Bytes::copy_of(content.span()) : content;
        content = Bytes();
        const Address address{varn_base::Hash::of(chunk.span()), context};
        const Fragment fragment{flags, static_cast<uint32_t>(n), n};
        if (hash_only) co_return StoredFragment{address, fragment, false};
        std::optional<MemoryPermit> own;
        if (options.copy_input)
            own = co_await concurrency::acquire_memory_permit(n);
        else
            own = co_await concurrency::permit_for_part(permit, n);
        co_return co_await store_fragment(std::move(chunk), partition, address, fragment, std::move(own),
                                          std::move(store), std::move(remote), std::move(tracker), require_payload);
    }

    auto list = std::make_shared<std::vector<uint8_t>>(ranges->size() * FRAGMENT_LIST_ENTRY_SIZE);

    if (hash_only) {
        const size_t count = ranges->size();
        const size_t batches = std::min(kHashBatches, count);
        auto shared_ranges = std::make_shared<std::vector<ChunkRange>>(std::move(*ranges));
        std::vector<varn_base::runtime::JoinHandle<void>> jobs;
        jobs.reserve(batches);
        for (size_t b = 0; b < batches; ++b) {
            const size_t first = count * b / batches, last = count * (b + 1) / batches;
            jobs.push_back(varn_base::runtime::spawn_compute([content, shared_ranges, list, first, last] {
                for (size_t i = first; i < last; ++i) {
                    const auto& r = (*shared_ranges)[i];
                    const auto hash = varn_base::Hash::of(content.span().subspan(r.start, r.end - r.start));
                    write_list_entry(*list, i, hash, r.start);
                }
            }));
        }
        bool failed = false;
        for (auto& job : jobs) {
            auto done = co_await std::move(job);
            if (!done) failed = true;
        }
        if (failed) co_return std::unexpected(FragmentError::internal(std::string(messages::kTaskFailure)));
        co_return co_await write_list(std::move(store), partition, context, Bytes::from_vector(std::move(*list)), n,
                                      WriteOptions{options.fixed_chunk_size, options.flag_history_cache,
                                                   options.flag_revision_data, options.connect_remote, 0,
                                                   options.reserved},
                                      true, std::move(remote), std::move(tracker));
    }

    varn_base::runtime::JoinSet<std::expected<ChunkResult, FragmentError>> set;
    for (size_t i = 0; i < ranges->size(); ++i) {
        const auto r = (*ranges)[i];
        const uint64_t len = r.end - r.start;
        Bytes chunk = content.slice(r.start, len);
        const Fragment fragment{flags, static_cast<uint32_t>(len), len};
        std::optional<MemoryPermit> own;
        if (options.copy_input)
            own = co_await concurrency::acquire_memory_permit(len);
        else
            own = co_await concurrency::permit_for_part(permit, len);
        set.spawn(chunk_task(std::move(chunk), partition, context, fragment, std::move(own), store, remote, tracker,
                             i, r.start, options.copy_input != 0, require_payload));
    }
    permit.reset();
    content = Bytes();

    std::optional<FragmentError> first_error;
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        settle_chunk(first_error, *list, std::move(*next));
    }
    if (first_error) co_return std::unexpected(std::move(*first_error));
    WriteOptions list_options = options;
    list_options.copy_input = 0;
    co_return co_await write_list(std::move(store), partition, context, Bytes::from_vector(std::move(*list)), n,
                                  list_options, false, std::move(remote), std::move(tracker));
}

}  // namespace varn_storage::fragment_engine

namespace varn_storage::write {

using varn_base::Bytes;
using varn_base::Task;
using varn_base::runtime::JoinError;

namespace {

// Headroom before each piece read from the file: the bytes of the previous
// window that no cut took (less than one maximum chunk) go there, so a
// piece is read straight into the buffer its chunks are cut from.
constexpr size_t kCarryRoom = fragment_engine::CHUNK_MAX_SIZE;

// One piece of the file being read ahead, with the permits it came with.
struct PieceRead {
    varn_base::runtime::JoinHandle<std::expected<std::vector<uint8_t>, varn_base::IoError>> job;
    std::shared_ptr<const void> slot;   // one of the windows one write may hold
    std::optional<MemoryPermit> memory;  // pays for the piece and its carried bytes
    uint64_t offset = 0;
    size_t length = 0;
};

// Reads [offset, offset + length) of the file on the blocking pool into a
// new buffer, after `room` bytes left for the caller.
varn_base::runtime::JoinHandle<std::expected<std::vector<uint8_t>, varn_base::IoError>> read_job(
    std::shared_ptr<WorkingFile> file, uint64_t offset, size_t length, size_t room) {
    return varn_base::runtime::spawn_blocking(
        [file = std::move(file), offset, length, room]() -> std::expected<std::vector<uint8_t>, varn_base::IoError> {
            std::vector<uint8_t> buffer(room + length);
            if (auto r = file->read_at(offset, std::span(buffer.data() + room, length)); !r)
                return std::unexpected(r.error());
            return buffer;
        });
}

Task<PieceRead> read_piece(std::shared_ptr<WorkingFile> file, uint64_t offset, size_t length,
                           std::shared_ptr<varn_base::sync::Semaphore> windows, concurrency::PermitPools& pools) {
    PieceRead piece;
    piece.offset = offset;
    piece.length = length;
    auto acquire = varn_base::sync::Semaphore::acquire_owned(std::move(windows), 1);
    auto slot = co_await acquire;
    if (slot) piece.slot = std::make_shared<varn_base::sync::OwnedSemaphorePermit>(std::move(*slot));
    piece.memory = co_await concurrency::acquire_memory_permit(kCarryRoom + length, pools);
    piece.job = read_job(std::move(file), offset, length, kCarryRoom);
    co_return piece;
}

Task<std::expected<WorkingFile, varn_base::IoError>> open_working_file(std::filesystem::path path) {
    auto job = varn_base::runtime::spawn_blocking([path]() { return WorkingFile::open(path); });
    auto opened = co_await std::move(job);
    if (!opened) co_return std::unexpected(varn_base::IoError::simple(varn_base::IoErrorKind::Other, "blocking file task failed"));
    co_return std::move(*opened);
}

}  // namespace

Task<std::expected<StoredFragment, FragmentError>> write_file(WriteOptions options, Store store,
                                                             std::filesystem::path path, Partition partition,
                                                             varn_base::AddressContext context, Remote remote,
                                                             Tracker tracker, concurrency::PermitPools& pools) {
    if (options.fixed_chunk_size > FRAGMENT_SIZE_THRESHOLD)
        co_return varn_error_set::fail(varn_error_set::kind::Oversized{
            fmt::format("fixed chunk size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", options.fixed_chunk_size,
                        FRAGMENT_SIZE_THRESHOLD)});
    auto opened = co_await open_working_file(path);
    if (!opened) co_return std::unexpected(read_file_failure(opened.error(), path));
    auto file = std::make_shared<WorkingFile>(std::move(*opened));
    const uint64_t n = file->size();

    if (n <= FRAGMENT_SIZE_THRESHOLD) {
        auto permit = co_await concurrency::acquire_memory_permit(n, pools);
        auto read = co_await read_job(file, 0, static_cast<size_t>(n), 0);
        if (!read) co_return std::unexpected(FragmentError::internal(std::string(messages::kTaskFailure)));
        if (!*read) co_return std::unexpected(read_file_failure(read->error(), path));
        Bytes content = Bytes::from_vector(std::move(**read));
        options.copy_input = 0;  // the buffer is this write's own
        co_return co_await write_buffer(options, std::move(store), std::move(content), partition, context,
                                        std::move(remote), std::move(tracker), std::move(permit));
    }

    const uint32_t flags = options.option_flags();
    const bool require_payload = options.flag_revision_data != 0;
    auto windows = std::make_shared<varn_base::sync::Semaphore>(INGEST_WINDOWS_AHEAD);
    auto next_piece = [&](uint64_t offset) {
        return read_piece(file, offset, static_cast<size_t>(std::min<uint64_t>(INGEST_WINDOW_BYTES, n - offset)),
                          windows, pools);
    };

    std::vector<uint8_t> list;
    list.reserve((n / fragment_engine::CHUNK_AVG_SIZE + 1) * FRAGMENT_LIST_ENTRY_SIZE);
    std::optional<FragmentError> first_error;
    varn_base::runtime::JoinSet<std::expected<fragment_engine::ChunkResult, FragmentError>> set;
    Bytes carried;      // the previous window's bytes after its last cut
    uint64_t base = 0;  // file offset of the window's first byte
    uint64_t index = 0;
    PieceRead current = co_await next_piece(0);
    // The next piece is read while this one is cut and stored. Its permits
    // are awaited apart: waiting here, holding this window's, could wait
    // forever on a pool that only this window's chunks would refill.
    std::optional<varn_base::runtime::JoinHandle<PieceRead>> ahead;
    while (!first_error) {
        const uint64_t after = current.offset + current.length;
        if (after < n) ahead = varn_base::runtime::spawn(next_piece(after));

        auto read = co_await std::move(current.job);
        if (!read || !*read) {
            first_error = !read ? FragmentError::internal(std::string(messages::kTaskFailure))
                                : read_file_failure(read->error(), path);
            break;
        }
        std::vector<uint8_t> buffer = std::move(**read);
        const size_t start = kCarryRoom - carried.size();
        if (!carried.empty()) std::memcpy(buffer.data() + start, carried.data(), carried.size());
        const size_t held = carried.size() + current.length;
        const Bytes window = Bytes::from_vector(std::move(buffer)).slice(start, held);
        carried = Bytes();

        const bool at_end = after == n;
        const uint64_t fixed = options.fixed_chunk_size;
        auto cut = varn_base::runtime::spawn_compute(
            [window, fixed, at_end]() { return fragment_engine::stream_cuts(window.span(), fixed, at_end); });
        auto cuts = co_await std::move(cut);
        if (!cuts) {
            first_error = FragmentError::internal(std::string(messages::kTaskFailure));
            break;
        }
        uint64_t pos = 0;
        for (const uint64_t len : *cuts) {
            auto own = co_await concurrency::permit_for_part(current.memory, len, pools);
            const Fragment fragment{flags, static_cast<uint32_t>(len), len};
            set.spawn(fragment_engine::chunk_task(window.slice(pos, len), partition, context, fragment,
                                                  std::move(own), store, remote, tracker, index++, base + pos,
                                                  false, require_payload, current.slot));
            pos += len;
            while (auto r = set.try_join_next()) fragment_engine::settle_chunk(first_error, list, std::move(*r));
        }
        // The few carried bytes are copied, so the window's buffer goes with
        // its last chunk.
        if (pos < held) carried = Bytes::copy_of(window.span().subspan(pos));
        base += pos;
        current = PieceRead{};
        if (at_end || !ahead) break;
        auto next = co_await std::move(*ahead);
        ahead.reset();
        if (!next) {
            first_error = FragmentError::internal(std::string(messages::kTaskFailure));
            break;
        }
        current = std::move(*next);
    }
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        fragment_engine::settle_chunk(first_error, list, std::move(*next));
    }
    // A read ahead that a failure left behind refers to `pools`: it ends
    // before this call does (the chunks above gave back what it waits for).
    current = PieceRead{};
    if (ahead) (void)co_await std::move(*ahead);
    if (first_error) co_return std::unexpected(std::move(*first_error));
    WriteOptions list_options = options;
    list_options.copy_input = 0;
    co_return co_await write_list(std::move(store), partition, context, Bytes::from_vector(std::move(list)), n,
                                  list_options, false, std::move(remote), std::move(tracker));
}

}  // namespace varn_storage::write
