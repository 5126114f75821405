#include "varn_storage/defragment.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "varn_base/join.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/retry.hpp"

namespace varn_storage::defragment {

namespace kind = varn_error_set::kind;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;
using varn_base::runtime::JoinError;
using varn_base::sync::mpsc::Receiver;
using varn_base::sync::mpsc::Sender;

namespace {

using Done = std::expected<void, FragmentError>;

constexpr std::string_view kNotCovered = "fragment list does not cover the content window";
constexpr std::string_view kNotIncreasing =
    "fragment list offset_content is not strictly increasing inside content window";

FragmentError joined(const JoinError& e, std::string_view message) {
    return FragmentError(varn_error_set::foreign_error(e, message));
}

// Keeps the first failure.
void record(std::optional<FragmentError>& slot, FragmentError e) {
    if (!slot) slot = std::move(e);
}

Done result_of(std::optional<FragmentError>& slot) {
    if (slot) return std::unexpected(std::move(*slot));
    return {};
}

// The value of a joined task, or none with its failure (a task that ended
// without a result counts as one, under `join_message`) recorded. Nothing is
// looked at once a failure is held.
template <class T>
std::optional<T> take_outcome(std::optional<FragmentError>& failure,
                              std::expected<std::expected<T, FragmentError>, JoinError> outcome,
                              std::string_view join_message) {
    if (failure) return std::nullopt;
    if (!outcome) {
        record(failure, joined(outcome.error(), join_message));
        return std::nullopt;
    }
    if (!*outcome) {
        record(failure, std::move(outcome->error()));
        return std::nullopt;
    }
    return std::move(**outcome);
}

// Records the failure of a finished task of a join set, if any.
void collect(std::optional<FragmentError>& failure, std::optional<std::expected<Done, JoinError>> r) {
    if (!r) return;
    if (!*r)
        record(failure, joined(r->error(), "task failure"));
    else if (!**r)
        record(failure, std::move((*r)->error()));
}

}  // namespace

// ------------------------------------------------------------ into a buffer

Task<Done> load_entry(read::Store store, read::Partition partition, Address address, uint64_t first, uint64_t end,
                      BufferPiece given, read::ReadOptions options, uint64_t depth, read::Remote remote) {
    // Parameters live as long as the task's frame, which may outlast the
    // join; a local goes at co_return, so the allocation's last holder
    // after the join is the reader alone.
    BufferPiece piece = std::move(given);
    // The piece receives plain content whatever the caller's root read asked.
    read::ReadOptions child = options;
    child.decompress = true;
    auto fetched = co_await read::read_fragments(child, store, partition, address, remote);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (is_list(fetched->fragment))
        co_return co_await defragment_into_buffer(options, std::move(store), std::move(fetched->payload),
                                                  std::move(piece), partition, address, first, end,
                                                  fetched->fragment, depth, std::move(remote));
    const uint64_t have = fetched->payload.size();
    if (end < first || end > have || end - first != piece.bytes.size())
        co_return std::unexpected(FragmentError::from_error(fmt::format(
            "fragment content of {} bytes does not hold the range {}..{} of its list entry", have, first, end)));
    if (!piece.bytes.empty()) std::memcpy(piece.bytes.data(), fetched->payload.data() + first, piece.bytes.size());
    co_return Done{};
}

Task<Done> defragment_into_buffer(read::ReadOptions options, read::Store store, Bytes list, BufferPiece given,
                                  read::Partition partition, Address list_address, uint64_t start, uint64_t end,
                                  Fragment header, uint64_t depth, read::Remote remote) {
    BufferPiece dest = std::move(given);  // released at co_return (see load_entry)
    if (depth >= DEFRAGMENT_MAX_DEPTH)
        co_return std::unexpected(FragmentError::internal("defragment recursion depth exceeded"));
    if (list.size() < header.size_payload) co_return std::unexpected(FragmentError::internal("insufficient buffer"));
    if (list.size() < FRAGMENT_LIST_ENTRY_SIZE)
        co_return std::unexpected(FragmentError::from_error(
            fmt::format("Defragmenting malformed fragment list, size {} is too small", list.size())));
    const FragmentListView entries(list.span());
    const size_t n = entries.size();
    const uint64_t base = entries.offset_content(0);
    uint64_t c = 0;
    if (__builtin_add_overflow(start, base, &c))
        co_return std::unexpected(FragmentError::internal("fragment offset overflow"));
    uint64_t length = end > start ? end - start : 0;
    length = std::min<uint64_t>(length, dest.bytes.size());
    if (length == 0) co_return Done{};
    uint64_t e = 0;
    if (__builtin_add_overflow(c, length, &e))
        co_return std::unexpected(FragmentError::internal("fragment offset overflow"));

    size_t first = n - 1;
    for (size_t k = 0; k + 1 < n; ++k)
        if (entries.offset_content(k + 1) >= c) {
            first = k;
            break;
        }
    size_t last = first;
    for (size_t k = n - 1; k > first; --k)
        if (entries.offset_content(k) < e) {
            last = k;
            break;
        }
    // Entries from stores and peers: the ones over the window must follow
    // each other and cover it from its start, or part of the buffer would
    // keep bytes that nothing wrote.
    for (size_t k = first; k < last; ++k)
        if (entries.offset_content(k) >= entries.offset_content(k + 1))
            co_return std::unexpected(FragmentError::internal(kNotIncreasing));
    if (entries.offset_content(first) > c) co_return std::unexpected(FragmentError::internal(kNotCovered));

    std::span<uint8_t> rest = dest.bytes.last(length);
    uint64_t remaining = length;
    std::optional<FragmentError> failure;
    varn_base::runtime::JoinSet<Done> set;
    for (size_t k = last + 1; k-- > first && remaining > 0 && !failure;) {
        const uint64_t offset = entries.offset_content(k);
        const uint64_t part = std::min(c + remaining - offset, remaining);
        const uint64_t skip = c > offset ? c - offset : 0;
        BufferPiece piece{dest.owner, rest.last(part)};
        rest = rest.first(rest.size() - part);
        set.spawn(load_entry(store, partition, Address{entries.hash(k), list_address.context}, skip, skip + part,
                             std::move(piece), options, depth + 1, remote));
        remaining -= part;
        while (auto r = set.try_join_next()) collect(failure, std::move(r));
    }
    list = Bytes();
    for (;;) {
        auto r = co_await set.join_next();
        if (!r) break;
        collect(failure, std::move(r));
    }
    co_return result_of(failure);
}

// ------------------------------------------------------------ tree walk

namespace {

struct WalkContext {
    read::ReadOptions options;
    read::Store store;
    read::Partition partition;
    varn_base::AddressContext context;
    read::Remote remote;
    Sender<ChunkJob>* leaves;
};

using Loaded = std::expected<FragmentData, FragmentError>;
using LoadHandle = varn_base::runtime::JoinHandle<Loaded>;

Task<Loaded> load_child(WalkContext ctx, Address address) {
    co_return co_await read::read_fragments(ctx.options, ctx.store, ctx.partition, address, ctx.remote);
}

// Starts a load for each child in order; at most 8 handles wait in the
// queue. Stops when the consumer is gone.
Task<void> prefetch_children(WalkContext ctx, std::vector<varn_base::Hash> children, Sender<LoadHandle> queue) {
    for (const auto& hash : children) {
        const Address child{hash, ctx.context};
        auto handle = varn_base::runtime::spawn(load_child(ctx, child));
        auto send = queue.send(std::move(handle));
        auto sent = co_await send;
        if (!sent) co_return;
    }
}

std::expected<FragmentListView, FragmentError> view_of(const FragmentData& list) {
    if (list.payload.size() < list.fragment.size_payload)
        return std::unexpected(FragmentError::internal("insufficient buffer"));
    return FragmentListView(list.payload.span());
}

Task<Done> walk_list(const WalkContext& ctx, FragmentListView entries, uint64_t total, uint64_t depth);

// The children of the list are lists: walks the first, learns from its first
// child whether leaves lie below, then the others as they load.
Task<Done> walk_child_lists(const WalkContext& ctx, FragmentListView entries, FragmentData first, uint64_t depth) {
    auto e1 = view_of(first);
    if (!e1) co_return std::unexpected(std::move(e1.error()));
    // The shape of the tree is learnt from the first child's first child; a
    // first child without entries tells nothing and would silently drop the
    // whole list.
    if (e1->empty()) co_return std::unexpected(FragmentError::internal("fragment list child list has no entries"));
    const Address grandchild{e1->hash(0), ctx.context};
    auto probe = co_await read::read_fragments(ctx.options, ctx.store, ctx.partition, grandchild, ctx.remote);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    const bool leaves_below = !is_list(probe->fragment);
    probe = Loaded{};

    auto walk_one = [&](FragmentListView es, uint64_t total) -> Task<Done> {
        if (leaves_below) {
            const uint64_t base = es.empty() ? 0 : es.offset_content(0);
            return queue_list_chunks(es, *ctx.leaves, total, base, ctx.context);
        }
        return walk_list(ctx, es, total, depth + 1);
    };

    std::optional<FragmentError> failure;
    if (auto done = co_await walk_one(*e1, first.fragment.size_content); !done) record(failure, std::move(done.error()));
    first = FragmentData{};
    if (failure || entries.size() == 1) co_return result_of(failure);

    std::vector<varn_base::Hash> rest;
    rest.reserve(entries.size() - 1);
    for (size_t i = 1; i < entries.size(); ++i) rest.push_back(entries.hash(i));
    auto [tx, rx] = varn_base::sync::mpsc::channel<LoadHandle>(CHILD_PREFETCH_CAPACITY);
    auto prefetch = varn_base::runtime::spawn(prefetch_children(ctx, std::move(rest), std::move(tx)));
    for (;;) {
        auto handle = co_await rx.recv();
        if (!handle) break;
        auto outcome = co_await std::move(*handle);
        auto loaded = take_outcome(failure, std::move(outcome), "load task join");
        if (!loaded) continue;  // after a failure the rest is drained, never looked at
        auto child = std::move(*loaded);
        auto es = view_of(child);
        if (!es) {
            record(failure, std::move(es.error()));
            continue;
        }
        if (auto done = co_await walk_one(*es, child.fragment.size_content); !done)
            record(failure, std::move(done.error()));
    }
    auto ended = co_await std::move(prefetch);
    if (!ended) record(failure, joined(ended.error(), "stream queue join"));
    co_return result_of(failure);
}

Task<Done> walk_list(const WalkContext& ctx, FragmentListView entries, uint64_t total, uint64_t depth) {
    if (depth > FRAGMENT_TREE_MAX_DEPTH)
        co_return std::unexpected(FragmentError::from_error(
            fmt::format("fragment tree recursion depth exceeded {}", FRAGMENT_TREE_MAX_DEPTH)));
    if (entries.empty()) co_return Done{};
    const Address child{entries.hash(0), ctx.context};
    auto first = co_await read::read_fragments(ctx.options, ctx.store, ctx.partition, child, ctx.remote);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!is_list(first->fragment)) {
        *first = FragmentData{};
        co_return co_await queue_list_chunks(entries, *ctx.leaves, total, entries.offset_content(0), ctx.context);
    }
    co_return co_await walk_child_lists(ctx, entries, std::move(*first), depth);
}

}  // namespace

Task<Done> walk_fragment_tree(read::ReadOptions options, read::Store store, Bytes top_payload,
                              Sender<ChunkJob> leaves, read::Partition partition, Address top_address,
                              Fragment top_header, read::Remote remote) {
    if (top_payload.size() < top_header.size_payload)
        co_return std::unexpected(FragmentError::internal("insufficient buffer"));
    WalkContext ctx{options, std::move(store), partition, top_address.context, std::move(remote), &leaves};
    const FragmentListView entries(top_payload.span());
    co_return co_await walk_list(ctx, entries, top_header.size_content, 0);
}

// ------------------------------------------------------------ leaf loads

namespace {

// The fetched leaf's plain content, checked against its list entry.
std::expected<Bytes, FragmentError> leaf_content(Loaded fetched, uint64_t size) {
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (is_list(fetched->fragment))
        return std::unexpected(
            FragmentError::internal("expected leaf fragment but peer returned an intermediate fragment list"));
    if (fetched->payload.size() != size)
        return std::unexpected(FragmentError::from_error(fmt::format(
            "leaf fragment content size {} does not match expected {}", fetched->payload.size(), size)));
    return std::move(fetched->payload);
}

read::ReadOptions plain(read::ReadOptions options) {
    options.decompress = true;
    return options;
}

// Checks that a leaf starts where the previous one ended and records its end.
std::optional<FragmentError> next_in_window(uint64_t& expected, const ChunkJob& chunk) {
    if (chunk.offset_content != expected) return FragmentError::internal(kNotCovered);
    expected += chunk.size;
    return std::nullopt;
}

// The read-ahead of one streamed read, and the permits of one leaf in it: a
// leaf never asks for more than the whole read-ahead, whatever size its list
// claims.
class ReadAhead {
public:
    ReadAhead() : window_(std::make_shared<varn_base::sync::Semaphore>(kPermits)) {}
    Task<std::shared_ptr<PieceHold>> take(uint64_t bytes, concurrency::PermitPools& pools) {
        auto hold = std::make_shared<PieceHold>();
        const size_t wanted = std::min<size_t>(buffer_permits(bytes), kPermits);
        auto acquire = varn_base::sync::Semaphore::acquire_owned(window_, wanted);
        auto got = co_await acquire;
        if (got) hold->read_ahead = std::move(*got);
        hold->memory = co_await concurrency::acquire_memory_permit(bytes, pools);
        co_return hold;
    }

private:
    static constexpr size_t kPermits = READ_AHEAD_BYTES >> 10;
    std::shared_ptr<varn_base::sync::Semaphore> window_;
};

Task<Done> load_leaf_piece(ChunkJob chunk, read::ReadOptions options, read::Store store, read::Partition partition,
                           read::Remote remote, Sender<OutputPiece> pieces, std::shared_ptr<PieceHold> hold,
                           uint64_t base) {
    auto fetched = co_await read::read_fragments(options, std::move(store), partition, chunk.address, std::move(remote));
    auto content = leaf_content(std::move(fetched), chunk.size);
    if (!content) co_return std::unexpected(std::move(content.error()));
    OutputPiece piece{chunk.offset_content - base, std::move(*content), std::move(hold)};
    auto send = pieces.send(std::move(piece));
    auto sent = co_await send;
    if (!sent) co_return std::unexpected(FragmentError::internal("stream send failed"));
    co_return Done{};
}

}  // namespace

Task<Done> load_leaves(read::ReadOptions options, read::Store store, read::Partition partition, read::Remote remote,
                       Receiver<ChunkJob> leaves, Sender<OutputPiece> pieces, Window window,
                       concurrency::PermitPools& pools) {
    options = plain(options);
    std::optional<FragmentError> failure;
    varn_base::runtime::JoinSet<Done> set;
    uint64_t expected = window.base;
    bool ended = false;
    ReadAhead ahead;
    while (!failure) {
        auto chunk = co_await leaves.recv();
        if (!chunk) {
            ended = true;
            break;
        }
        if (auto gap = next_in_window(expected, *chunk)) {
            record(failure, std::move(*gap));
            break;
        }
        auto hold = co_await ahead.take(chunk->size, pools);
        set.spawn(load_leaf_piece(*chunk, options, store, partition, remote, pieces, std::move(hold), window.base));
        while (auto r = set.try_join_next()) collect(failure, std::move(r));
    }
    leaves = Receiver<ChunkJob>(nullptr);
    pieces = Sender<OutputPiece>(nullptr);
    for (;;) {
        auto r = co_await set.join_next();
        if (!r) break;
        collect(failure, std::move(r));
    }
    if (!failure && ended && expected != window.base + window.total) record(failure, FragmentError::internal(kNotCovered));
    co_return result_of(failure);
}

namespace {

// A leaf of the ordered stream: its content and the permits it keeps until
// the content is delivered.
struct StreamedLeaf {
    Bytes content;
    std::shared_ptr<PieceHold> permit;
};
using LeafHandle = varn_base::runtime::JoinHandle<std::expected<StreamedLeaf, FragmentError>>;
// Started leaf loads waiting for their turn; the permits they hold, not this
// count, bound the memory.
constexpr size_t kStreamQueueCapacity = 262'144;

Task<std::expected<StreamedLeaf, FragmentError>> load_leaf(ChunkJob chunk, read::ReadOptions options,
                                                           read::Store store, read::Partition partition,
                                                           read::Remote remote,
                                                           std::shared_ptr<PieceHold> permit) {
    auto fetched = co_await read::read_fragments(options, std::move(store), partition, chunk.address, std::move(remote));
    auto content = leaf_content(std::move(fetched), chunk.size);
    if (!content) co_return std::unexpected(std::move(content.error()));
    co_return StreamedLeaf{std::move(*content), std::move(permit)};
}

Task<Done> prefetch_leaves(Receiver<ChunkJob> leaves, read::ReadOptions options, read::Store store,
                           read::Partition partition, read::Remote remote, Sender<LeafHandle> queue, Window window,
                           concurrency::PermitPools& pools) {
    uint64_t expected = window.base;
    ReadAhead ahead;
    for (;;) {
        auto chunk = co_await leaves.recv();
        if (!chunk) break;
        if (auto gap = next_in_window(expected, *chunk)) co_return std::unexpected(std::move(*gap));
        auto permit = co_await ahead.take(chunk->size, pools);
        auto handle = varn_base::runtime::spawn(
            load_leaf(*chunk, options, store, partition, remote, std::move(permit)));
        auto send = queue.send(std::move(handle));
        auto sent = co_await send;
        if (!sent) co_return Done{};
    }
    if (expected != window.base + window.total) co_return std::unexpected(FragmentError::internal(kNotCovered));
    co_return Done{};
}

}  // namespace

Task<Done> stream_leaves(read::ReadOptions options, read::Store store, read::Partition partition, read::Remote remote,
                         Receiver<ChunkJob> leaves, Sender<Bytes> out, Window window,
                         concurrency::PermitPools& pools) {
    auto [tx, rx] = varn_base::sync::mpsc::channel<LeafHandle>(kStreamQueueCapacity);
    auto prefetch = varn_base::runtime::spawn(prefetch_leaves(std::move(leaves), plain(options), std::move(store),
                                                              partition, std::move(remote), std::move(tx), window,
                                                              pools));
    std::optional<FragmentError> failure;
    for (;;) {
        auto handle = co_await rx.recv();
        if (!handle) break;
        auto outcome = co_await std::move(*handle);
        auto loaded = take_outcome(failure, std::move(outcome), "load task join");
        if (!loaded) continue;
        StreamedLeaf leaf = std::move(*loaded);
        auto send = out.send(std::move(leaf.content));
        auto sent = co_await send;
        if (!sent) record(failure, FragmentError::internal("stream send failed"));
        // The permit goes only now, once the consumer has taken the content.
    }
    auto ended = co_await std::move(prefetch);
    if (!ended)
        record(failure, joined(ended.error(), "stream queue join"));
    else if (!*ended)
        record(failure, std::move(ended->error()));
    co_return result_of(failure);
}

// ------------------------------------------------------------ file output

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Writes all of `bytes` at `offset`, repeating interrupted and partial
// writes; a write that stores nothing is a failure.
std::expected<void, varn_base::IoError> write_all_at(int fd, const read::FileOps& ops, std::span<const uint8_t> bytes,
                                                     uint64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ops.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(varn_base::IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(varn_base::IoError::simple(varn_base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

// A write job takes every piece already waiting, up to this many bytes (and
// at least one piece): one hand-over to the blocking pool per batch rather
// than per leaf.
constexpr uint64_t kBatchBytes = 8ull << 20;
// Batches being written at once: one. Writes into one file take turns on
// its inode lock, so more writers only spin on it, and one writer keeps the
// file growing in offset order.
constexpr size_t kBatchesInFlight = 1;

struct WriteOutcome {
    std::vector<OutputPiece> unwritten;  // the failed piece and those after it
    std::expected<void, varn_base::IoError> result;
};

// Writes the batch in offset order; on a failure the pieces not yet written
// come back for another attempt.
WriteOutcome write_batch_now(const OutputFile& file, const read::FileOps& ops, std::vector<OutputPiece> batch) {
    std::sort(batch.begin(), batch.end(), [](const OutputPiece& a, const OutputPiece& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < batch.size(); ++i) {
        auto r = write_all_at(file.fd(), ops, batch[i].bytes.span(), batch[i].offset);
        if (!r) {
            batch.erase(batch.begin(), batch.begin() + std::ptrdiff_t(i));
            return {std::move(batch), std::move(r)};
        }
        batch[i] = OutputPiece{};  // written: its memory and permits may go
    }
    return {{}, {}};
}

Task<WriteOutcome> write_batch(std::shared_ptr<OutputFile> file, read::FileOps ops, std::vector<OutputPiece> batch) {
    std::vector<OutputPiece> kept = batch;  // shares the buffers, for a job that never ran
    auto job = varn_base::runtime::spawn_blocking(
        [file, ops, batch = std::move(batch)]() mutable { return write_batch_now(*file, ops, std::move(batch)); });
    auto wait = std::move(job).join();
    auto r = co_await wait;
    if (!r)
        co_return WriteOutcome{std::move(kept), std::unexpected(varn_base::IoError::custom(
                                                    varn_base::IoErrorKind::Other, r.error().to_string()))};
    co_return std::move(*r);
}

}  // namespace

Task<Done> write_output(std::shared_ptr<OutputFile> file, read::FileOps ops, Receiver<OutputPiece> pieces) {
    varn_base::runtime::JoinSet<WriteOutcome> set;
    auto backoff = file_backoff();
    std::optional<FragmentError> failure;
    auto start = [&](std::vector<OutputPiece> batch) { set.spawn(write_batch(file, ops, std::move(batch))); };
    // A failed batch is written again (from its failed piece) after a wait;
    // the waits are one budget for the whole file.
    auto settle = [&](std::expected<WriteOutcome, JoinError> r) -> Task<void> {
        if (!r) {
            record(failure, joined(r.error(), "task failure"));
            co_return;
        }
        if (r->result || failure) co_return;
        if (co_await backoff.wait()) {
            start(std::move(r->unwritten));
            co_return;
        }
        record(failure, FragmentError(varn_error_set::foreign_error(std::move(r->result.error()), "write to file")));
    };
    while (!failure) {
        auto piece = co_await pieces.recv();
        if (!piece) break;
        std::vector<OutputPiece> batch;
        uint64_t bytes = piece->bytes.size();
        batch.push_back(std::move(*piece));
        while (bytes < kBatchBytes) {
            auto more = pieces.try_recv();
            if (!more) break;
            bytes += more->bytes.size();
            batch.push_back(std::move(*more));
        }
        start(std::move(batch));
        while (set.len() >= kBatchesInFlight && !failure) {
            auto r = co_await set.join_next();
            if (!r) break;
            co_await settle(std::move(*r));
        }
    }
    pieces = Receiver<OutputPiece>(nullptr);
    for (;;) {
        auto r = co_await set.join_next();
        if (!r) break;
        co_await settle(std::move(*r));
    }
    co_return result_of(failure);
}

namespace {

Done joined_result(std::expected<Done, JoinError> r) {
    if (!r) return std::unexpected(joined(r.error(), "task failure"));
    return std::move(*r);
}

Window window_of(const Bytes& list, const Fragment& header) {
    FragmentListView entries(list.span());
    return Window{entries.empty() ? 0 : entries.offset_content(0), header.size_content};
}

}  // namespace

Task<Done> defragment_to_file(read::ReadOptions options, std::shared_ptr<OutputFile> file, read::FileOps ops,
                              read::Store store, Bytes list, read::Partition partition, Address address,
                              Fragment header, read::Remote remote, concurrency::PermitPools& pools) {
    const Window window = window_of(list, header);
    auto [leaf_tx, leaf_rx] = varn_base::sync::mpsc::channel<ChunkJob>(LEAF_QUEUE_CAPACITY);
    auto [piece_tx, piece_rx] = varn_base::sync::mpsc::channel<OutputPiece>(PIECE_QUEUE_CAPACITY);
    auto walk = varn_base::runtime::spawn(
        walk_fragment_tree(options, store, std::move(list), std::move(leaf_tx), partition, address, header, remote));
    auto load = varn_base::runtime::spawn(load_leaves(options, store, partition, remote, std::move(leaf_rx),
                                                      std::move(piece_tx), window, pools));
    auto write = varn_base::runtime::spawn(write_output(std::move(file), ops, std::move(piece_rx)));
    auto walk_end = co_await std::move(walk);
    auto load_end = co_await std::move(load);
    auto write_end = co_await std::move(write);
    auto walked = joined_result(std::move(walk_end));
    auto loaded = joined_result(std::move(load_end));
    auto written = joined_result(std::move(write_end));
    if (!walked) co_return walked;
    if (!loaded) co_return loaded;
    co_return written;
}

Task<Done> defragment_to_stream(read::ReadOptions options, Sender<Bytes> out, read::Store store, Bytes list,
                                read::Partition partition, Address address, Fragment header, read::Remote remote,
                                concurrency::PermitPools& pools) {
    const Window window = window_of(list, header);
    auto [leaf_tx, leaf_rx] = varn_base::sync::mpsc::channel<ChunkJob>(LEAF_QUEUE_CAPACITY);
    auto walk = varn_base::runtime::spawn(
        walk_fragment_tree(options, store, std::move(list), std::move(leaf_tx), partition, address, header, remote));
    auto stream = varn_base::runtime::spawn(
        stream_leaves(options, store, partition, remote, std::move(leaf_rx), std::move(out), window, pools));
    auto walk_end = co_await std::move(walk);
    auto stream_end = co_await std::move(stream);
    auto walked = joined_result(std::move(walk_end));
    auto streamed = joined_result(std::move(stream_end));
    if (!walked) co_return walked;
    co_return streamed;
}

}  // namespace varn_storage::defragment
