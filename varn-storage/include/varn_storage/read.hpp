#pragma once
// The fragment read path: one fragment by its address from the local store
// or the remote (retried, decoded, verified, healed), and whole contents
// read back into a buffer, a caller's slice, a bounded stream or a file.
// Fragment lists are rebuilt by the reassembly of defragment.hpp.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/permits.hpp"
#include "varn_storage/session.hpp"

namespace varn_storage::read {

using Store = local::ImmutableStoreInterface;
using Partition = std::array<uint8_t, 16>;
using Remote = std::shared_ptr<session::RemoteStore>;

inline constexpr std::string_view kLogTarget = "varn_storage::read";

// The options of every content read.
struct ReadOptions {
    std::optional<uint64_t> max_size;  // the largest content the caller accepts
    bool exact_partition = false;      // no lookup by hash alone under another partition
    bool decompress = true;
    bool verify = true;
    bool use_local = true;
    bool use_remote = true;
    bool keep_fetched = false;  // keep every fragment fetched from the remote locally
    bool direct_write = false;  // a file read writes the target in place
    bool direct_io = false;     // accepted; files are always written at offsets
    bool sync_data = false;     // a file read flushes the data to the device
    bool streamed = false;      // the remote's streamed get
};

// Remote passes in progress in the process.
std::atomic<uint64_t>& remote_fetches_in_flight() noexcept;

// One local load, SlowDown retried with the default backoff (61 loads at
// most). AddressNotFound and PayloadNotFound become AddressNotFound of the
// requested address; any other failure Internal "store get failed".
varn_base::Task<std::expected<FragmentData, FragmentError>> store_get(Store store, Partition partition,
                                                                     varn_base::Address address,
                                                                     local::MatchKind match);

// One fragment, decoded as the options ask. The zero hash is the empty
// content. Waits for an in-process write of the same fragment; looks locally
// (by hash alone too, unless exact_partition); a copy that fails its checks
// is fetched from the remote with verification on and overwrites the local
// one. A remote copy that fails its checks is healed by the server once.
// Fragments from the remote carry QUERY_FLAG_REMOTE.
varn_base::Task<std::expected<FragmentData, FragmentError>> read_fragments(ReadOptions options, Store store,
                                                                          Partition partition,
                                                                          varn_base::Address address,
                                                                          Remote remote);

// A content window [start, end), clamped to the content.
using Range = std::pair<uint64_t, uint64_t>;

// The content (or a window of it) as one buffer; a single fragment's window
// is a view of the fetched content, a list is rebuilt into one allocation.
varn_base::Task<std::expected<varn_base::Bytes, FragmentError>> read_into_buffer(ReadOptions options, Store store,
                                                                                Remote remote, Partition partition,
                                                                                varn_base::Address address,
                                                                                std::optional<Range> range);
// The whole content into the caller's slice, which must be exactly as long;
// the slice is written only after every check passed. Await it directly.
varn_base::Task<std::expected<void, FragmentError>> read_into_slice(ReadOptions options, Store store, Remote remote,
                                                                   Partition partition, varn_base::Address address,
                                                                   std::span<uint8_t> slice);

// Sends the content into `sender` in content order (a single fragment as one
// item) and answers the content's size. A list is streamed by a detached
// task whose failure is only logged, so the consumer must count the bytes it
// receives against that size: a stream cut short closes like a whole one.
// Memory in flight is bounded by the permits of `pools` (kept until each
// piece is delivered) and the channel's capacity.
varn_base::Task<std::expected<uint64_t, FragmentError>> read_stream(
    Store store, Remote remote, Partition partition, varn_base::Address address, ReadOptions options,
    varn_base::sync::mpsc::Sender<varn_base::Bytes> sender,
    concurrency::PermitPools& pools = concurrency::PermitPools::global());

// What a file read produced: the root header and, for a single fragment,
// the written file's metadata.
struct FileReadResult {
    Fragment fragment;
    std::optional<struct ::stat> metadata;
};

// The file operations of a file read, replaceable so that tests can make a
// write fail.
struct FileOps {
    using Pwrite = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
    Pwrite pwrite = nullptr;
    static const FileOps& system() noexcept;
};

// The temporary name beside `target`: the name keeps its extension and gains
// `suffix`; a name without one (dot files included) gains "." and `suffix`.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix);

// Writes the content into `target`. A single fragment is written straight
// into the target (retried, 11 attempts). A list is written at its offsets
// into a file beside the target under the temporary name (or the target
// itself with direct_write), its space reserved first, then renamed over
// the target; a failed list read removes its temporary file and leaves the
// target untouched.
varn_base::Task<std::expected<FileReadResult, FragmentError>> read_into_file(
    ReadOptions options, Store store, std::filesystem::path target, std::string suffix, Partition partition,
    varn_base::Address address, Remote remote, const FileOps& ops = FileOps::system());

}  // namespace varn_storage::read
