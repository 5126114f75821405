#include "varn_storage/read.hpp"

#include "varn_base/fs/write_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "varn_base/join.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/compress_pool.hpp"
#include "varn_storage/decode.hpp"
#include "varn_storage/defragment.hpp"
#include "varn_storage/fs.hpp"
#include "varn_storage/retry.hpp"
#include "varn_storage/write.hpp"
#include "varn_storage/write_tracker.hpp"

namespace varn_storage::session {

varn_base::Task<std::expected<bool, FragmentError>> RemoteStore::verify(varn_base::Address, bool) { co_return false; }

}  // namespace varn_storage::session

namespace varn_storage::read {

namespace kind = varn_error_set::kind;
using varn_base::Address;
using varn_base::Bytes;
using varn_base::Task;
using varn_error_set::fail;

std::atomic<uint64_t>& remote_fetches_in_flight() noexcept {
    static std::atomic<uint64_t> gauge{0};
    return gauge;
}

namespace {

FragmentError not_found(const Address& address) { return varn_error_set::error(kind::AddressNotFound{address}); }

// Counts one remote pass for as long as it runs, also when it is dropped.
struct RemotePass {
    RemotePass() { remote_fetches_in_flight().fetch_add(1, std::memory_order_relaxed); }
    ~RemotePass() { remote_fetches_in_flight().fetch_sub(1, std::memory_order_relaxed); }
    RemotePass(const RemotePass&) = delete;
    RemotePass& operator=(const RemotePass&) = delete;
};

// A remote failure as the read reports it: a missing fragment is
// AddressNotFound of the requested address, Disconnected and SlowDown stay,
// every other kind means the session is unusable (NotConnected).
FragmentError classify_remote(FragmentError e, const Address& address) {
    if (e.is<kind::NotFound>() || e.is<kind::NoRemote>() || e.is<kind::AddressNotFound>()) return not_found(address);
    if (e.is<kind::Disconnected>() || e.is<kind::SlowDown>() || e.is<kind::NotConnected>()) return e;
    return varn_error_set::error(kind::NotConnected{e.to_string()});
}

// One remote pass: SlowDown and reconnect waits share one backoff, at most
// five session resets.
Task<std::expected<FragmentData, FragmentError>> fetch_from_remote(Remote remote, Address address, bool streamed) {
    RemotePass pass;
    auto backoff = default_backoff();
    uint32_t resets = 0;
    for (;;) {
        auto request = streamed ? remote->get_streamed(address) : remote->get(address);
        auto got = co_await std::move(request);
        if (got) co_return got;
        if (got.error().is<kind::SlowDown>()) {
            if (co_await backoff.wait()) continue;
            co_return fail(kind::SlowDown{});
        }
        auto converted = classify_remote(std::move(got.error()), address);
        if (converted.is<kind::NotConnected>() && resets < 5) {
            ++resets;
            remote->reset_session();
            if (co_await backoff.wait()) continue;
        }
        co_return std::unexpected(std::move(converted));
    }
}

}  // namespace

Task<std::expected<FragmentData, FragmentError>> store_get(Store store, Partition partition, Address address,
                                                          local::MatchKind match) {
    auto got = co_await retry_slow_down([&] { return store.get(partition, address, match); });
    if (got) co_return FragmentData{from_local(got->first), std::move(got->second)};
    auto& e = got.error();
    if (e.is<kind::SlowDown>()) co_return fail(kind::SlowDown{});
    if (e.is<kind::AddressNotFound>() || e.is<kind::PayloadNotFound>()) co_return std::unexpected(not_found(address));
    co_return std::unexpected(FragmentError(varn_error_set::foreign_error(std::move(e), "store get failed")));
}

Task<std::expected<FragmentData, FragmentError>> read_fragments(ReadOptions options, Store store,
                                                               Partition partition, Address address, Remote remote) {
    if (address.hash.is_zero()) co_return FragmentData{Fragment{0, 0, 0}, Bytes()};

    // A write of the same fragment in this process: read after its local put.
    if (auto signal = write_tracker::lookup(store.store().get(), partition, address)) co_await signal->wait();

    bool local_corrupt = false;
    if (options.use_local) {
        auto local = co_await store_get(store, partition, address, local::MatchFull);
        if (!local && local.error().is<kind::AddressNotFound>() && !options.exact_partition)
            local = co_await store_get(store, partition, address, local::MatchHash);
        if (!local && local.error().is<kind::SlowDown>()) co_return local;
        if (local) {
            auto decoded = co_await decode_fragment(address, local->fragment, std::move(local->payload),
                                                    options.decompress, options.verify);
            if (decoded || decoded.error().is<kind::NotSupported>()) co_return decoded;
            varn_base::log::write(varn_base::log::kDebug, kLogTarget,
                                  "Fragment {} failed decompression/verification: {}", address.to_text(),
                                  decoded.error().to_string());
            local_corrupt = true;
        }
    }

    if (!options.use_remote || !remote) co_return std::unexpected(not_found(address));
    const bool verify = options.verify || local_corrupt;
    bool healed = false;
    for (;;) {
        auto fetched = co_await fetch_from_remote(remote, address, options.streamed);
        if (!fetched) co_return fetched;
        fetched->fragment.flags |= QUERY_FLAG_REMOTE;
        const Fragment marked = fetched->fragment;
        const Bytes received = fetched->payload;
        auto decoded = co_await decode_fragment(address, marked, received, options.decompress, verify);
        if (decoded) {
            if (options.keep_fetched || local_corrupt || (decoded->fragment.flags & FRAGMENT_FLAG_REVISION_DATA) != 0)
            {
                std::optional<Bytes> copy = received;
                auto put = store.put(partition, address, to_local(marked), std::move(copy), local_corrupt);
                (void)co_await std::move(put);  // a copy that cannot be kept does not fail the read
            }
            co_return decoded;
        }
        if (decoded.error().is<kind::NotSupported>()) co_return decoded;
        const std::string text = address.to_text();
        if (healed) {
            varn_base::log::write(varn_base::log::kError, kLogTarget, "Fragment {} still corrupt after heal: {}", text,
                                  decoded.error().to_string());
            co_return decoded;
        }
        varn_base::log::write(varn_base::log::kWarn, kLogTarget, "Fragment {}: {}. Attempting heal.", text,
                              decoded.error().to_string());
        auto heal = co_await remote->verify(address, true);
        if (!heal || !*heal) {
            varn_base::log::write(varn_base::log::kError, kLogTarget, "Server did not heal fragment {}", text);
            co_return decoded;
        }
        varn_base::log::write(varn_base::log::kDebug, kLogTarget, "Server healed fragment {}, retrying fetch", text);
        healed = true;
    }
}

namespace {

FragmentError oversized(uint64_t size, uint64_t max) {
    return varn_error_set::error(
        kind::Oversized{fmt::format("fragment size_content {} exceeds caller-supplied max {}", size, max)});
}

uint64_t physical_memory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : UINT64_MAX;
}

// A zero-filled allocation of `n` bytes. Sizes come from stored headers, so
// one that cannot be had (or could never fit in memory, where zero-filling
// it would bring the out-of-memory killer) fails the read instead of ending
// the process.
std::expected<std::shared_ptr<std::vector<uint8_t>>, FragmentError> allocate(uint64_t n) {
    try {
        if (n > std::vector<uint8_t>().max_size() || n > physical_memory()) throw std::bad_alloc();
        return std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(varn_error_set::error(
        kind::Oversized{fmt::format("cannot allocate {} bytes to reassemble the content", n)}));
}

// Rebuilds [start, end) of a list's content into one new allocation.
Task<std::expected<std::shared_ptr<std::vector<uint8_t>>, FragmentError>> rebuild(
    ReadOptions options, Store store, Remote remote, Partition partition, Address address, FragmentData root,
    uint64_t start, uint64_t end) {
    auto buffer = allocate(end - start);
    if (!buffer) co_return std::unexpected(std::move(buffer.error()));
    std::weak_ptr<std::vector<uint8_t>> watch = *buffer;
    defragment::BufferPiece whole{*buffer, std::span<uint8_t>(**buffer)};
    auto done = co_await defragment::defragment_into_buffer(options, std::move(store), std::move(root.payload),
                                                            std::move(whole), partition, address, start, end,
                                                            root.fragment, 0, std::move(remote));
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (watch.use_count() != 1)
        co_return std::unexpected(FragmentError::from_error("failed to reclaim buffer after defragmenting"));
    co_return std::move(*buffer);
}

}  // namespace

Task<std::expected<Bytes, FragmentError>> read_into_buffer(ReadOptions options, Store store, Remote remote,
                                                          Partition partition, Address address,
                                                          std::optional<Range> range) {
    options.decompress = true;
    auto root = co_await read_fragments(options, store, partition, address, remote);
    if (!root) co_return std::unexpected(std::move(root.error()));
    const uint64_t size = root->fragment.size_content;
    if (options.max_size && size > *options.max_size) co_return std::unexpected(oversized(size, *options.max_size));
    uint64_t start = 0, end = size;
    if (range) start = std::min(range->first, size), end = std::min(range->second, size);
    if (start >= end) co_return Bytes();
    if (!is_list(root->fragment)) {
        // The content a single fragment holds; never read past its end.
        if (end > root->payload.size())
            co_return std::unexpected(FragmentError::from_error(fmt::format(
                "fragment content of {} bytes is shorter than its size {}", root->payload.size(), size)));
        co_return root->payload.slice(start, end - start);
    }
    auto rebuilt = co_await rebuild(options, std::move(store), std::move(remote), partition, address,
                                    std::move(*root), start, end);
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    co_return Bytes::from_vector(std::move(**rebuilt));
}

Task<std::expected<void, FragmentError>> read_into_slice(ReadOptions options, Store store, Remote remote,
                                                        Partition partition, Address address,
                                                        std::span<uint8_t> slice) {
    ReadOptions root_options = options;
    root_options.decompress = false;
    auto root = co_await read_fragments(root_options, store, partition, address, remote);
    if (!root) co_return std::unexpected(std::move(root.error()));
    const uint64_t size = root->fragment.size_content;
    if (options.max_size && size > *options.max_size) co_return std::unexpected(oversized(size, *options.max_size));
    if (size == 0) co_return std::expected<void, FragmentError>{};
    const uint64_t s = slice.size();
    if (s != size)
        co_return std::unexpected(FragmentError::from_error(fmt::format("unexpected size: slice {} vs range {}", s, size)));
    if (is_list(root->fragment)) {
        auto rebuilt = co_await rebuild(options, std::move(store), std::move(remote), partition, address,
                                        std::move(*root), 0, size);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        if ((*rebuilt)->size() != s)
            co_return std::unexpected(FragmentError::from_error(
                fmt::format("unexpected size: slice {} vs content {}", s, (*rebuilt)->size())));
        std::memcpy(slice.data(), (*rebuilt)->data(), s);
        co_return std::expected<void, FragmentError>{};
    }
    if (is_compressed(root->fragment)) {
        auto content = co_await compress::pool::decompress_on_pool(root->fragment, std::move(root->payload));
        if (!content)
            co_return std::unexpected(varn_error_set::forward_error<FragmentError>(std::move(content.error()),
                                                                                  "decompress failed"));
        if (content->payload.size() != s)
            co_return std::unexpected(FragmentError::from_error(
                fmt::format("unexpected size: slice {} vs decompressed {}", s, content->payload.size())));
        std::memcpy(slice.data(), content->payload.data(), s);
        co_return std::expected<void, FragmentError>{};
    }
    if (root->payload.size() != s)
        co_return std::unexpected(FragmentError::from_error(
            fmt::format("unexpected size: slice {} vs buffer {}", s, root->payload.size())));
    std::memcpy(slice.data(), root->payload.data(), s);
    co_return std::expected<void, FragmentError>{};
}

}  // namespace varn_storage::read

namespace varn_storage::read {

namespace {

Task<void> stream_list(ReadOptions options, Store store, Remote remote, Partition partition, Address address,
                       FragmentData root, varn_base::sync::mpsc::Sender<Bytes> sender,
                       concurrency::PermitPools& pools) {
    auto done = co_await defragment::defragment_to_stream(options, std::move(sender), std::move(store),
                                                          std::move(root.payload), partition, address, root.fragment,
                                                          std::move(remote), pools);
    if (!done)
        varn_base::log::write(varn_base::log::kWarn, kLogTarget, "error while defragmenting during read_stream: {}",
                              done.error().to_string());
}

}  // namespace

Task<std::expected<uint64_t, FragmentError>> read_stream(Store store, Remote remote, Partition partition,
                                                         Address address, ReadOptions options,
                                                         varn_base::sync::mpsc::Sender<Bytes> sender,
                                                         concurrency::PermitPools& pools) {
    options.decompress = true;
    auto root = co_await read_fragments(options, store, partition, address, remote);
    if (!root) co_return std::unexpected(std::move(root.error()));
    const uint64_t size = root->fragment.size_content;
    if (!is_list(root->fragment)) {
        auto send = sender.send(std::move(root->payload));
        auto sent = co_await send;
        if (!sent) co_return std::unexpected(FragmentError::internal("stream send failed"));
        co_return size;
    }
    varn_base::runtime::background::spawn(stream_list(options, std::move(store), std::move(remote), partition,
                                                      address, std::move(*root), std::move(sender), pools));
    co_return size;
}

}  // namespace varn_storage::read

namespace varn_storage::read {

namespace {

using varn_base::IoError;
using varn_base::IoErrorKind;

ssize_t system_pwrite(int fd, const void* data, size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); }

// The single-fragment road: the content straight into the target (a link
// there is replaced, never written through; a FIFO fails instead of hanging).
std::expected<struct ::stat, IoError> write_whole(const std::filesystem::path& target, const Bytes& content,
                                                  bool sync, const FileOps& ops) {
    return varn_base::fs::write_file(target, std::span<const uint8_t>(content.data(), content.size()), sync,
                                     ops.pwrite);
}

// The output file of a list: opened without truncation and sized to the
// content, its blocks reserved now so that a full disk fails here and not
// halfway through the pieces.
// A link at the output path is replaced, never written through.
std::expected<int, IoError> open_sized(const std::filesystem::path& path, uint64_t size) {
    auto opened = varn_base::fs::open_regular(path);
    if (!opened) return std::unexpected(opened.error());
    varn_base::fs::Fd file = std::move(*opened);
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return std::unexpected(IoError::last_os_error());
    if (size > 0) {
        const int rc = ::posix_fallocate(file.get(), 0, static_cast<off_t>(size));
        // File systems without reservations still take positional writes.
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) return std::unexpected(IoError::from_errno(rc));
    }
    return file.release();
}


Task<std::expected<FileReadResult, FragmentError>> write_single(ReadOptions options, std::filesystem::path target,
                                                                FragmentData root, FileOps ops) {
    auto backoff = file_backoff();
    for (;;) {
        auto job = varn_base::runtime::spawn_blocking(
            [target, content = root.payload, sync = options.sync_data, ops] { return write_whole(target, content, sync, ops); });
        auto wait = std::move(job).join();
        auto joined = co_await wait;
        std::expected<struct ::stat, IoError> written = std::unexpected(IoError::simple(IoErrorKind::Other, "not run"));
        if (joined)
            written = std::move(*joined);
        else
            written = std::unexpected(IoError::custom(
                IoErrorKind::Other, fmt::format("spawn_blocking join error writing {}: {}", target.string(),
                                                joined.error().to_string())));
        if (written) co_return FileReadResult{root.fragment, *written};
        if (co_await backoff.wait()) continue;
        co_return std::unexpected(FragmentError(
            varn_error_set::foreign_error(std::move(written.error()), fmt::format("write to file: {}", target.string()))));
    }
}

Task<std::expected<void, FragmentError>> write_list(ReadOptions options, Store store, std::filesystem::path target,
                                                    std::filesystem::path output, FragmentData root,
                                                    Partition partition, Address address, Remote remote,
                                                    FileOps ops) {
    auto backoff = file_backoff();
    std::shared_ptr<defragment::OutputFile> file;
    for (;;) {
        auto job = varn_base::runtime::spawn_blocking(
            [output, size = root.fragment.size_content] { return open_sized(output, size); });
        auto wait = std::move(job).join();
        auto joined = co_await wait;
        std::expected<int, IoError> opened = std::unexpected(IoError::simple(IoErrorKind::Other, "not run"));
        if (joined)
            opened = *joined;
        else
            opened = std::unexpected(IoError::custom(IoErrorKind::Other, joined.error().to_string()));
        if (opened) {
            file = std::make_shared<defragment::OutputFile>(*opened);
            break;
        }
        if (co_await backoff.wait()) continue;
        co_return std::unexpected(FragmentError(varn_error_set::foreign_error(
            std::move(opened.error()), fmt::format("failed to open file: {}", target.string()))));
    }
    auto done = co_await defragment::defragment_to_file(options, file, ops, std::move(store), std::move(root.payload),
                                                        partition, address, root.fragment, std::move(remote));
    if (!done) co_return done;
    if (options.sync_data) {
        auto job = varn_base::runtime::spawn_blocking([file]() -> std::expected<void, IoError> {
            if (::fdatasync(file->fd()) != 0) return std::unexpected(IoError::last_os_error());
            return {};
        });
        auto wait = std::move(job).join();
        auto synced = co_await wait;
        if (!synced)
            co_return std::unexpected(FragmentError(varn_error_set::foreign_error(
                IoError::custom(IoErrorKind::Other, "background task failed"), "flush file")));
        if (!*synced) co_return std::unexpected(FragmentError(varn_error_set::foreign_error(std::move(synced->error()), "flush file")));
    }
    file.reset();
    if (output == target) co_return std::expected<void, FragmentError>{};
    const std::string rename_text = fmt::format("rename {} -> {}", output.string(), target.string());
    auto job = varn_base::runtime::spawn_blocking([output, target] { return fs::rename_replace(output, target); });
    auto wait = std::move(job).join();
    auto renamed = co_await wait;
    if (!renamed) co_return std::unexpected(FragmentError::internal("rename task join"));
    if (!*renamed) co_return std::unexpected(FragmentError(varn_error_set::foreign_error(std::move(renamed->error()), rename_text)));
    co_return std::expected<void, FragmentError>{};
}

}  // namespace

const FileOps& FileOps::system() noexcept {
    static const FileOps ops{&system_pwrite};
    return ops;
}

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix) {
    const std::string name = target.filename().string();
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    std::string temporary = name;
    if (!has_extension) temporary += '.';
    temporary += suffix;
    return target.parent_path() / temporary;
}

Task<std::expected<FileReadResult, FragmentError>> read_into_file(ReadOptions options, Store store,
                                                                  std::filesystem::path target, std::string suffix,
                                                                  Partition partition, Address address, Remote remote,
                                                                  const FileOps& ops) {
    auto permit = co_await concurrency::acquire_file_permit();
    if (!permit)
        co_return std::unexpected(
            varn_error_set::forward_error<FragmentError>(std::move(permit.error()), "permit failed"));
    options.decompress = true;
    auto root = co_await read_fragments(options, store, partition, address, remote);
    if (!root) co_return std::unexpected(std::move(root.error()));
    if (!is_list(root->fragment)) co_return co_await write_single(options, std::move(target), std::move(*root), ops);

    const Fragment header = root->fragment;
    const std::filesystem::path output = options.direct_write ? target : temporary_path(target, suffix);
    auto done = co_await write_list(options, std::move(store), target, output, std::move(*root), partition, address,
                                    std::move(remote), ops);
    if (!done) {
        // A half-written temporary file is of no use to anyone; the target
        // keeps its previous content.
        if (output != target) {
            std::error_code ignored;
            std::filesystem::remove(output, ignored);
        }
        co_return std::unexpected(std::move(done.error()));
    }
    co_return FileReadResult{header, std::nullopt};
}

}  // namespace varn_storage::read
