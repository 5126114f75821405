#pragma once
// Reassembly of content stored as a fragment list (or a tree of lists):
// into one buffer (one task per overlapping entry, each writing its own
// piece of the caller's allocation), or streamed: a walk over the lists
// sends the leaves in content order to loaders that write them at their
// offsets into a file or deliver them in order into a bounded channel.
//
// Lists come from stores and peers, so every reassembly checks that the
// leaves cover the content exactly, in order and without gaps; bytes that no
// leaf wrote are never handed out.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/sync.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/permits.hpp"
#include "varn_storage/read.hpp"

namespace varn_storage::defragment {

// List levels a buffer reassembly accepts (depths 0 to 16).
inline constexpr uint64_t DEFRAGMENT_MAX_DEPTH = 17;
// The greatest depth at which the tree walk walks a list of lists.
inline constexpr uint64_t FRAGMENT_TREE_MAX_DEPTH = 8;
inline constexpr size_t LEAF_QUEUE_CAPACITY = 512;
inline constexpr size_t PIECE_QUEUE_CAPACITY = 128;
inline constexpr size_t CHILD_PREFETCH_CAPACITY = 8;

// A writable piece of one allocation; the owner keeps the memory alive for
// as long as a task may write into it.
struct BufferPiece {
    std::shared_ptr<std::vector<uint8_t>> owner;
    std::span<uint8_t> bytes;
};

// Fills the last min(end - start, dest size) bytes of `dest` with the window
// [start, end) of the list's content (relative to its first entry's
// offset). Entries outside the window are not fetched. Fails, before any
// fetch, at depth 17 ("defragment recursion depth exceeded"), on a payload
// shorter than the header's size_payload ("insufficient buffer") or than
// one entry, on an offset overflow, and when the entries over the window
// are out of order or leave part of it uncovered. Waits for every task it
// started; the first failure wins.
varn_base::Task<std::expected<void, FragmentError>> defragment_into_buffer(
    read::ReadOptions options, read::Store store, varn_base::Bytes list, BufferPiece dest, read::Partition partition,
    varn_base::Address list_address, uint64_t start, uint64_t end, Fragment header, uint64_t depth,
    read::Remote remote);

// The range [first, end) of one entry's content into `piece` (exactly that
// long); a list is reassembled one level deeper.
varn_base::Task<std::expected<void, FragmentError>> load_entry(read::Store store, read::Partition partition,
                                                              varn_base::Address address, uint64_t first,
                                                              uint64_t end, BufferPiece piece,
                                                              read::ReadOptions options, uint64_t depth,
                                                              read::Remote remote);

// The walk over the lists of a tree: sends one ChunkJob per leaf, in content
// order, into `leaves` (its only sender; the queue closes when the walk
// ends). Lists whose children are leaves have their entries checked against
// their window; a list of lists reads ahead up to 8 children. Fails above
// depth 8 ("fragment tree recursion depth exceeded 8") and on a first child
// list without entries.
varn_base::Task<std::expected<void, FragmentError>> walk_fragment_tree(
    read::ReadOptions options, read::Store store, varn_base::Bytes top_payload,
    varn_base::sync::mpsc::Sender<ChunkJob> leaves, read::Partition partition, varn_base::Address top_address,
    Fragment top_header, read::Remote remote);

// Bytes one streamed read keeps loaded ahead of its writer or consumer, on
// top of the process's memory pool: enough leaves to keep every core busy,
// and the same memory for a file of 1 GiB or 100 GiB.
inline constexpr uint64_t READ_AHEAD_BYTES = uint64_t{64} << 20;

// The permits a loaded leaf keeps until its bytes are written.
struct PieceHold {
    std::optional<concurrency::MemoryPermit> memory;
    varn_base::sync::OwnedSemaphorePermit read_ahead;
};

// A loaded leaf and where it goes in the output; `hold` goes back when the
// last copy of the piece goes, after its bytes are written.
struct OutputPiece {
    uint64_t offset = 0;
    varn_base::Bytes bytes;
    std::shared_ptr<PieceHold> hold;
};

// Where the leaves of a content window [base, base + total) go, relative to
// base.
struct Window {
    uint64_t base = 0;
    uint64_t total = 0;
};

// Loads the leaves the walk sends, many at once under memory permits, and
// hands each on with its offset and its permits (of the memory pool and of
// the read-ahead of READ_AHEAD_BYTES), which stay taken until the piece is
// written: a slow writer holds back the loads. Fails when the leaves do not
// follow each other without gaps from the window's start to its end.
varn_base::Task<std::expected<void, FragmentError>> load_leaves(
    read::ReadOptions options, read::Store store, read::Partition partition, read::Remote remote,
    varn_base::sync::mpsc::Receiver<ChunkJob> leaves, varn_base::sync::mpsc::Sender<OutputPiece> pieces,
    Window window, concurrency::PermitPools& pools);

// Loads the leaves ahead and delivers their contents in content order. A
// leaf keeps its memory permits until its content is delivered, so a slow
// consumer holds back the loads instead of letting contents pile up.
varn_base::Task<std::expected<void, FragmentError>> stream_leaves(
    read::ReadOptions options, read::Store store, read::Partition partition, read::Remote remote,
    varn_base::sync::mpsc::Receiver<ChunkJob> leaves, varn_base::sync::mpsc::Sender<varn_base::Bytes> out,
    Window window, concurrency::PermitPools& pools);

// An open output file, closed when the last holder goes.
class OutputFile {
public:
    explicit OutputFile(int fd) noexcept : fd_(fd) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Writes every piece at its offset with positional writes on the blocking
// pool (no memory map: a mapped file raises SIGBUS when the disk fills).
// One job writes at a time (parallel writers into one file only take turns
// on its inode lock); the pieces waiting together go to it, written in
// offset order, and each is dropped once written. A failing
// write is retried (from the piece that failed) within a budget of 10 waits
// for the whole file.
varn_base::Task<std::expected<void, FragmentError>> write_output(std::shared_ptr<OutputFile> file,
                                                                read::FileOps ops,
                                                                varn_base::sync::mpsc::Receiver<OutputPiece> pieces);

// The walk, the leaf loader and the writer for a list stored into `file`;
// waits for all three and returns the first failure in that order.
varn_base::Task<std::expected<void, FragmentError>> defragment_to_file(
    read::ReadOptions options, std::shared_ptr<OutputFile> file, read::FileOps ops, read::Store store,
    varn_base::Bytes list, read::Partition partition, varn_base::Address address, Fragment header,
    read::Remote remote, concurrency::PermitPools& pools = concurrency::PermitPools::global());

// The walk and the ordered stream for a list streamed into `out`.
varn_base::Task<std::expected<void, FragmentError>> defragment_to_stream(
    read::ReadOptions options, varn_base::sync::mpsc::Sender<varn_base::Bytes> out, read::Store store,
    varn_base::Bytes list, read::Partition partition, varn_base::Address address, Fragment header,
    read::Remote remote, concurrency::PermitPools& pools = concurrency::PermitPools::global());

}  // namespace varn_storage::defragment
