#include "varn_storage/hash_file.hpp"

#include "varn_base/fs/whole_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "varn_base/backoff.hpp"
#include "varn_base/log.hpp"
#include "varn_base/runtime.hpp"
#include "varn_storage/chunker.hpp"
#include "varn_storage/decode.hpp"
#include "varn_storage/fragment_list.hpp"
#include "varn_storage/loader.hpp"
#include "varn_storage/retry.hpp"

namespace varn_storage::write {

using varn_base::Address;
using varn_base::AddressContext;
using varn_base::Bytes;
using varn_base::Hash;
using varn_base::IoError;
using varn_base::IoErrorKind;
using varn_base::Task;
using varn_error_set::forward_error;

namespace {

constexpr std::string_view kLogTarget = "varn_storage::write";
// How much of a file one read brings in while hashing or comparing.
constexpr size_t kReadWindow = size_t{8} << 20;

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// The outcome of a blocking step; a job that did not complete becomes an
// I/O error of kind Other.
template <class R>
R joined(std::expected<R, varn_base::runtime::JoinError>&& job) {
    if (!job) return std::unexpected(IoError::simple(IoErrorKind::Other, "blocking file task failed"));
    return std::move(*job);
}

// What the first look at a file found: its size and, for a file of one
// fragment's worth or less, its hash.
struct Examined {
    uint64_t size = 0;
    std::optional<Hash> hash;
};

// Hashes the spans in `leaves` (contiguous, in order) against the file,
// reading a window at a time. False at the first mismatch.
std::expected<bool, IoError> verify_spans(const WorkingFile& file, const std::vector<LeafSpan>& leaves) {
    std::vector<uint8_t> buffer;
    size_t i = 0;
    while (i < leaves.size()) {
        // A run of spans that fits the window (at least one span).
        size_t j = i + 1;
        while (j < leaves.size() && leaves[j].end - leaves[i].start <= kReadWindow) ++j;
        const uint64_t start = leaves[i].start, end = leaves[j - 1].end;
        if (end > file.size()) return false;
        buffer.resize(end - start);
        if (auto r = file.read_at(start, buffer); !r) return std::unexpected(r.error());
        for (size_t k = i; k < j; ++k) {
            std::span<const uint8_t> span(buffer.data() + (leaves[k].start - start), leaves[k].end - leaves[k].start);
            if (Hash::of(span) != leaves[k].hash) return false;
        }
        i = j;
    }
    return true;
}

// Expands the spans of an expected list in place order into `out`: a span
// longer than one fragment must name a sub-list, which is fetched. False when
// the tree cannot confirm the file (a fetch fails, a sub-list is not a list
// or breaks the rules, the tree nests too deep).
Task<bool> expand_expected(Store store, Partition partition, AddressContext context, std::vector<LeafSpan> spans,
                           uint32_t depth, std::vector<LeafSpan>* out) {
    for (const LeafSpan& span : spans) {
        if (span.end - span.start <= FRAGMENT_SIZE_THRESHOLD) {
            out->push_back(span);
            continue;
        }
        if (depth >= kMaxListDepth) co_return false;
        auto sub = co_await fetch_fragment(store, partition, Address{span.hash, context});
        if (!sub) co_return false;
        if (!is_list(sub->fragment)) {
            varn_base::log::write(varn_base::log::kWarn, kLogTarget, "Subfragment was not expected fragment list");
            co_return false;
        }
        std::vector<LeafSpan> children;
        if (!append_list_spans(sub->payload.span(), span.start, span.end, children)) co_return false;
        if (!co_await expand_expected(store, partition, context, std::move(children), depth + 1, out)) co_return false;
    }
    co_return true;
}

// Whether the file confirms the expected list `top` (covering `size`).
Task<std::expected<bool, IoError>> confirm_expected(Store store, Partition partition, AddressContext context,
                                                    FragmentData top, std::shared_ptr<WorkingFile> file) {
    std::vector<LeafSpan> spans;
    if (!append_list_spans(top.payload.span(), 0, file->size(), spans)) co_return false;
    std::vector<LeafSpan> leaves;
    if (!co_await expand_expected(std::move(store), partition, context, std::move(spans), 1, &leaves)) co_return false;
    auto verify =
        varn_base::runtime::spawn_blocking([file, leaves = std::move(leaves)]() -> std::expected<bool, IoError> {
            auto ok = verify_spans(*file, leaves);
            if (!ok || !*ok) return ok;
            return file->ends_at(file->size());
        });
    co_return joined(co_await std::move(verify));
}

// Compares stored leaves with the file bytes at their offsets, one read of
// the file per leaf, all on one blocking job.
Task<bool> compare_leaves(std::vector<std::pair<uint64_t, Bytes>> leaves, std::shared_ptr<WorkingFile> file) {
    if (leaves.empty()) co_return true;
    auto job = varn_base::runtime::spawn_blocking([file, leaves = std::move(leaves)]() -> std::expected<bool, IoError> {
        std::vector<uint8_t> bytes;
        for (const auto& [offset, payload] : leaves) {
            bytes.resize(payload.size());
            if (auto r = file->read_at(offset, bytes); !r) return std::unexpected(r.error());
            if (std::memcmp(bytes.data(), payload.data(), bytes.size()) != 0) return false;
        }
        return true;
    });
    auto same = joined(co_await std::move(job));
    co_return same&&* same;
}

// Fragments fetched at once while comparing one list.
constexpr size_t kCompareFetches = 32;

// Compares stored fragment `fragment` covering [start, end) with the file;
// lists are followed (fetching their children a batch at a time) up to the
// depth limit.
Task<bool> compare_stored(Store store, Partition partition, AddressContext context, FragmentData fragment,
                          uint64_t start, uint64_t end, uint32_t depth, std::shared_ptr<WorkingFile> file) {
    if (!is_list(fragment.fragment)) {
        if (fragment.payload.size() != end - start) co_return false;
        std::vector<std::pair<uint64_t, Bytes>> leaf;
        leaf.emplace_back(start, std::move(fragment.payload));
        co_return co_await compare_leaves(std::move(leaf), file);
    }
    if (depth >= kMaxListDepth) co_return false;
    std::vector<LeafSpan> spans;
    if (!append_list_spans(fragment.payload.span(), start, end, spans)) co_return false;
    fragment = FragmentData{};
    for (size_t i = 0; i < spans.size(); i += kCompareFetches) {
        const size_t last = std::min(spans.size(), i + kCompareFetches);
        std::vector<varn_base::runtime::JoinHandle<std::expected<FragmentData, FragmentError>>> fetches;
        for (size_t k = i; k < last; ++k)
            fetches.push_back(
                varn_base::runtime::spawn(fetch_fragment(store, partition, Address{spans[k].hash, context})));
        std::vector<std::pair<uint64_t, Bytes>> leaves;
        std::vector<std::pair<size_t, FragmentData>> lists;
        for (size_t k = i; k < last; ++k) {
            auto child = co_await std::move(fetches[k - i]);
            if (!child || !*child) co_return false;
            if (is_list((*child)->fragment)) {
                lists.emplace_back(k, std::move(**child));
            } else {
                if ((*child)->payload.size() != spans[k].end - spans[k].start) co_return false;
                leaves.emplace_back(spans[k].start, std::move((*child)->payload));
            }
        }
        if (!co_await compare_leaves(std::move(leaves), file)) co_return false;
        for (auto& [k, list] : lists) {
            if (!co_await compare_stored(store, partition, context, std::move(list), spans[k].start, spans[k].end,
                                         depth + 1, file))
                co_return false;
        }
    }
    co_return true;
}

}  // namespace

// ---------------------------------------------------------------- WorkingFile

FragmentError read_file_failure(const IoError& error, const std::filesystem::path& path) {
    return FragmentError::from_foreign(error, fmt::format("read file: {}", path_text(path)));
}

std::expected<WorkingFile, IoError> WorkingFile::open(const std::filesystem::path& path) {
    // Never through a link at the end, never a FIFO or device (a read
    // could block forever or never end): regular files only.
    varn_base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    return WorkingFile(std::move(fd), static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
}

std::expected<void, IoError> WorkingFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
    return varn_base::fs::pread_exact(fd_.get(), out, offset);
}

std::expected<bool, IoError> WorkingFile::ends_at(uint64_t length) const {
    uint8_t probe = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), &probe, 1, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last_os_error());
        return n == 0;
    }
}

// ---------------------------------------------------------------- lists

Task<std::expected<FragmentData, FragmentError>> fetch_fragment(Store store, Partition partition, Address address) {
    auto got = co_await store.get(partition, address, local::MatchPartition);
    if (!got) co_return std::unexpected(forward_error<FragmentError>(std::move(got.error()), "loading fragment"));
    co_return co_await read::decode_fragment(address, got->first, std::move(got->second), true, true);
}

bool append_list_spans(std::span<const uint8_t> payload, uint64_t start, uint64_t end, std::vector<LeafSpan>& out) {
    auto spans = list_spans(payload, start, end, 0);
    if (!spans) return false;
    out.insert(out.end(), spans->begin(), spans->end());
    return true;
}

std::expected<std::vector<uint8_t>, IoError> chunk_list_of(const WorkingFile& file) {
    const uint64_t n = file.size();
    std::vector<uint8_t> list;
    list.reserve((n / fragment_engine::CHUNK_AVG_SIZE + 1) * FRAGMENT_LIST_ENTRY_SIZE);
    std::vector<uint8_t> window(static_cast<size_t>(std::min<uint64_t>(n, kReadWindow)));
    uint64_t base = 0;     // file offset of window[0]
    uint64_t read_to = 0;  // file offset read so far
    size_t held = 0;       // bytes of the window in use
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(window.size() - held, n - read_to));
        if (want > 0) {
            if (auto r = file.read_at(read_to, std::span(window.data() + held, want)); !r)
                return std::unexpected(r.error());
            held += want;
            read_to += want;
        }
        const bool at_end = read_to == n;
        uint64_t pos = 0;
        for (const uint64_t len : fragment_engine::stream_cuts(std::span<const uint8_t>(window.data(), held), 0, at_end)) {
            const size_t index = list.size() / FRAGMENT_LIST_ENTRY_SIZE;
            list.resize(list.size() + FRAGMENT_LIST_ENTRY_SIZE);
            write_list_entry(list, index, Hash::of(std::span<const uint8_t>(window.data() + pos, len)), base + pos);
            pos += len;
        }
        if (at_end) break;
        std::memmove(window.data(), window.data() + pos, held - pos);
        base += pos;
        held -= static_cast<size_t>(pos);
    }
    return list;
}

// ---------------------------------------------------------------- hash_file

Task<std::expected<Hash, FragmentError>> hash_file(Store store, Partition partition, std::filesystem::path path,
                                                   std::optional<Address> expected_address,
                                                   std::optional<uint64_t> expected_size,
                                                   concurrency::PermitPools* pools) {
    auto permit = co_await concurrency::acquire_file_permit(pools ? *pools : concurrency::PermitPools::global());
    if (!permit) co_return std::unexpected(forward_error<FragmentError>(std::move(permit.error()), "permit failed"));

    // One blocking job measures the file and, for one fragment's worth,
    // reads and hashes it too: a scan of many small files pays one hop each.
    auto examine = varn_base::runtime::spawn_blocking([path]() -> std::expected<Examined, FragmentError> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::unexpected(
                FragmentError::internal(fmt::format("failed to query file metadata: {}", path_text(path))));
        const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
        if (size == 0) return Examined{0, Hash{}};
        if (size > FRAGMENT_SIZE_THRESHOLD) return Examined{size, std::nullopt};
        // Read whole and hashed, no retry. The open file decides the length:
        // a file that grew meanwhile is never cut short to a stale length.
        auto file = WorkingFile::open(path);
        if (!file) return std::unexpected(read_file_failure(file.error(), path));
        if (file->size() > FRAGMENT_SIZE_THRESHOLD)
            return std::unexpected(
                read_file_failure(IoError::simple(IoErrorKind::Other, "file grew while it was hashed"), path));
        std::vector<uint8_t> buffer(file->size());
        if (auto r = file->read_at(0, buffer); !r) return std::unexpected(read_file_failure(r.error(), path));
        return Examined{size, buffer.empty() ? Hash{} : Hash::of(std::span<const uint8_t>(buffer))};
    });
    auto examined_job = co_await std::move(examine);
    if (!examined_job)
        co_return std::unexpected(
            FragmentError::internal(fmt::format("failed to query file metadata: {}", path_text(path))));
    auto& examined = *examined_job;
    if (!examined) co_return std::unexpected(std::move(examined.error()));
    if (examined->hash) co_return *examined->hash;

    const uint64_t size = examined->size;
    const Address expected = expected_address.value_or(Address{});
    std::optional<FragmentData> stored_list;
    if (!expected.hash.is_zero() && (!expected_size || *expected_size == size)) {
        auto top = co_await fetch_fragment(store, partition, expected);
        if (top && is_list(top->fragment) && top->fragment.size_content == size) stored_list = std::move(*top);
    }

    auto backoff = file_backoff();
    std::shared_ptr<WorkingFile> file;
    for (;;) {
        auto open_job = varn_base::runtime::spawn_blocking([path]() { return WorkingFile::open(path); });
        auto opened = joined(co_await std::move(open_job));
        if (opened) {
            file = std::make_shared<WorkingFile>(std::move(*opened));
            break;
        }
        if (!co_await backoff.wait())
            co_return std::unexpected(
                FragmentError::from_foreign(opened.error(), fmt::format("open file: {}", path_text(path))));
    }

    if (stored_list && file->size() == size) {
        auto confirmed = co_await confirm_expected(store, partition, expected.context, std::move(*stored_list), file);
        if (!confirmed) co_return std::unexpected(read_file_failure(confirmed.error(), path));
        if (*confirmed) co_return expected.hash;
    }
    stored_list.reset();

    auto cut = varn_base::runtime::spawn_blocking([file]() -> std::expected<std::vector<uint8_t>, IoError> {
        auto cut = chunk_list_of(*file);
        if (!cut) return cut;
        auto ends = file->ends_at(file->size());
        if (!ends) return std::unexpected(ends.error());
        if (!*ends) return std::unexpected(IoError::simple(IoErrorKind::Other, "file grew while it was hashed"));
        return cut;
    });
    auto list = joined(co_await std::move(cut));
    if (!list) co_return std::unexpected(read_file_failure(list.error(), path));
    const uint64_t covered = file->size();
    file.reset();
    auto top = co_await write_list(std::move(store), partition, expected.context, Bytes::from_vector(std::move(*list)),
                                   covered, WriteOptions{}, true, nullptr, nullptr);
    if (!top) co_return std::unexpected(std::move(top.error()));
    co_return top->address.hash;
}

// ---------------------------------------------------------------- comparison

Task<bool> file_matches_stored_content(Store store, Partition partition, Address address, std::filesystem::path path,
                                       uint64_t size) {
    if (address.hash.is_zero()) co_return false;
    auto open_job = varn_base::runtime::spawn_blocking([path]() { return WorkingFile::open(path); });
    auto opened = joined(co_await std::move(open_job));
    if (!opened || opened->size() != size) co_return false;
    auto file = std::make_shared<WorkingFile>(std::move(*opened));
    auto top = co_await fetch_fragment(store, partition, address);
    if (!top) co_return false;
    const uint64_t covered = is_list(top->fragment) ? top->fragment.size_content : top->payload.size();
    if (covered != size) co_return false;
    if (!co_await compare_stored(std::move(store), partition, address.context, std::move(*top), 0, size, 0, file))
        co_return false;
    auto probe = varn_base::runtime::spawn_blocking([file, size]() { return file->ends_at(size); });
    auto ends = joined(co_await std::move(probe));
    co_return ends&&* ends;
}

}  // namespace varn_storage::write
