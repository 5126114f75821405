// Immutable entries, bucket lookups and the bucket file format.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "varn_base/log.hpp"
#include "varn_storage/failpoint.hpp"
#include "varn_storage/local/immutable_store.hpp"
#include "varn_storage/local/group_work.hpp"
#include "varn_storage/messages.hpp"
#include "local/bucket_file.hpp"

namespace varn_storage::local {

using varn_base::Address;
using varn_base::IoError;
using varn_base::IoErrorKind;
using varn_error_set::foreign_error;
namespace msg = varn_storage::messages;

namespace {
constexpr std::string_view kTarget = "varn_storage::local::immutable_store";
constexpr uint32_t kNewestReadable = 5;
}  // namespace

std::string_view match_kind_name(MatchKind k) noexcept {
    switch (k) {
        case MatchNone: return "MatchNone";
        case MatchHash: return "MatchHash";
        case MatchPartition: return "MatchPartition";
        case MatchFull: return "MatchFull";
    }
    return "MatchNone";
}

void ImmutableData::repoint(const ImmutableData& source) noexcept {
    pack_offset = source.pack_offset;
    pack_file = source.pack_file;
    size_payload = source.size_payload;
    flags = (source.flags & flags::kPayloadBits) | (flags & flags::kEntryBits);
    if (source.pack_file != 0)
        flags |= flags::kPayloadStored;
    else
        flags &= ~flags::kPayloadStored;
}

std::string ImmutableData::debug_string() const {
    return fmt::format(
        "ImmutableData {{ flags: {}, size_payload: {}, size_content: {}, pack_offset: {}, pack_file: {}, "
        "last_access: {} }}",
        flags, size_payload, size_content, pack_offset, pack_file, last_access);
}

ImmutableData data_of(const ImmutableStoreEntry& e) noexcept {
    ImmutableData d;
    std::memcpy(&d, e.bytes.data() + 64, 32);
    return d;
}
void set_data(ImmutableStoreEntry& e, const ImmutableData& d) noexcept { std::memcpy(e.bytes.data() + 64, &d, 32); }
Partition partition_of(const ImmutableStoreEntry& e) noexcept {
    Partition p;
    std::memcpy(p.data(), e.bytes.data() + 48, 16);
    return p;
}
Address address_of(const ImmutableStoreEntry& e) noexcept { return Address::from_slice({e.bytes.data(), 48}); }
ImmutableStoreEntry make_entry(const Partition& p, const Address& a, const ImmutableData& d) noexcept {
    ImmutableStoreEntry e;
    std::memcpy(e.bytes.data(), a.hash.bytes.data(), 32);
    std::memcpy(e.bytes.data() + 32, a.context.bytes.data(), 16);
    std::memcpy(e.bytes.data() + 48, p.data(), 16);
    set_data(e, d);
    return e;
}
std::string debug_string(const ImmutableStoreEntry& e) {
    return fmt::format("ImmutableStoreEntry {{ address: {}, partition: {}, data: {} }}", address_of(e).to_text(),
                       varn_base::encode_hex(partition_of(e)), data_of(e).debug_string());
}

int compare_entries(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b) noexcept {
    if (int c = std::memcmp(a.bytes.data(), b.bytes.data(), 32)) return c;
    if (int c = std::memcmp(a.bytes.data() + 48, b.bytes.data() + 48, 16)) return c;
    return std::memcmp(a.bytes.data() + 32, b.bytes.data() + 32, 16);
}

BucketMatch find(const ImmutableBucket& bucket, const Partition& partition, const Address& address,
                 MatchKind requested) {
    uint64_t lo = 0, hi = bucket.len();
    if (hi == 0) return {};
    std::optional<std::pair<uint64_t, MatchKind>> best;
    while (lo < hi) {
        const uint64_t mid = (lo + hi) / 2;
        const ImmutableStoreEntry& e = bucket.at_sorted(mid);
        int c = std::memcmp(address.hash.bytes.data(), e.bytes.data(), 32);
        if (c == 0) {
            if (requested == MatchHash) return {mid, lo, MatchHash};
            if (!best) best = {mid, MatchHash};
            c = std::memcmp(partition.data(), e.bytes.data() + 48, 16);
            if (c == 0) {
                if (requested == MatchPartition) return {mid, lo, MatchPartition};
                if (best->second != MatchPartition) best = {mid, MatchPartition};
                c = std::memcmp(address.context.bytes.data(), e.bytes.data() + 32, 16);
                if (c == 0) return {mid, mid, MatchFull};
            }
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (best) return {best->first, lo, best->second};
    return {0, lo, MatchNone};
}

// ---------------------------------------------------------------- bucket files

namespace {

using Contents = BucketContents<ImmutableTraits>;

struct LegacyEntry {
    std::array<uint8_t, 88> bytes;
};

constexpr bucket_file::Texts kBucketTexts{kTarget, "immutable", "pack file payloads remain until compaction."};

std::expected<Contents, LocalStoreError> reset_corrupt(const std::filesystem::path& path, const std::string& reason) {
    return bucket_file::reset_corrupt<Contents, LocalStoreError>(path, reason, kBucketTexts,
                                                                 "Failed to remove corrupt storage bucket");
}

}  // namespace

std::expected<Contents, LocalStoreError> ImmutableTraits::read_bucket(const std::filesystem::path& path) {
    auto fd = fs_util::open_regular(path);
    if (!fd) {
        if (fd.error().kind() == IoErrorKind::NotFound) return Contents{};
        // Not a regular file (a FIFO, a link, a folder): damaged, as an
        // unreadable file is.
        if (fd.error().kind() == IoErrorKind::InvalidData) return reset_corrupt(path, fd.error().to_string());
        return std::unexpected(LocalStoreError(foreign_error(fd.error(), msg::kBucketLoad)));
    }
    uint8_t header[16];
    if (auto r = fs_util::read_exact(fd->get(), header); !r)
        return reset_corrupt(path, fmt::format("read header: {}", r.error().to_string()));
    uint32_t version, count;
    std::memcpy(&version, header, 4);
    std::memcpy(&count, header + 8, 4);
    if (version > kNewestReadable && version < 65535)
        return std::unexpected(LocalStoreError(foreign_error(
            IoError::custom(IoErrorKind::Other,
                            fmt::format("Incompatible store version {} encountered, please update your client to the "
                                        "latest version",
                                        version)),
            msg::kBucketLoad)));
    if (version == 0 || version >= 65535) return reset_corrupt(path, fmt::format("invalid store version {}", version));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return reset_corrupt(path, fmt::format("read metadata: {}", IoError::last_os_error().to_string()));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size <= 15) return reset_corrupt(path, fmt::format("file size {} smaller than header size {}", size, 16));
    const bool legacy = version < 4;
    const uint64_t per_entry = legacy ? 4 + 88 : 4 + 96;
    if (size - 16 < per_entry) return Contents{};
    const uint64_t n = (size - 16) / per_entry;
    if (n > UINT32_MAX || count != static_cast<uint32_t>(n))
        return reset_corrupt(path, fmt::format("bad index file, unexpected count {} when expecting {} for index file {}",
                                               count, n, path.string()));
    // n is bounded by the file's size: nothing below allocates more than
    // the file holds.
    Contents c;
    auto index = varn_base::GrowVec<uint32_t, 256>::read_from(fd->get(), n);
    if (!index) return reset_corrupt(path, fmt::format("read sorted index: {}", index.error().to_string()));
    c.index = std::move(*index);
    if (!legacy) {
        auto entries = varn_base::GrowVec<ImmutableStoreEntry, 32>::read_from(fd->get(), n);
        if (!entries) return reset_corrupt(path, fmt::format("read entries: {}", entries.error().to_string()));
        c.entries = std::move(*entries);
    } else {
        auto entries = varn_base::GrowVec<LegacyEntry, 32>::read_from(fd->get(), n);
        if (!entries) return reset_corrupt(path, fmt::format("read legacy entries: {}", entries.error().to_string()));
        for (const LegacyEntry& le : *entries) {
            ImmutableStoreEntry e;
            std::memcpy(e.bytes.data(), le.bytes.data(), 88);
            c.entries.push(e);
        }
    }
    c.legacy_format = version < 3;
    c.needs_rewrite = version < 4;
    (void)bucket_file::repair_index(c, compare_entries, false, kBucketTexts, path);
    return c;
}

std::vector<uint64_t> referenced_pack_extents(const std::filesystem::path& group_folder) {
    std::vector<uint64_t> ends;
    for (const auto& [bucket, path] : fan_out::list_bucket_files(group_folder)) {
        auto fd = fs_util::open_regular(path);
        if (!fd) continue;
        struct stat st {};
        uint8_t header[16];
        if (::fstat(fd->get(), &st) != 0 || !fs_util::read_exact(fd->get(), header)) continue;
        uint32_t version;
        std::memcpy(&version, header, 4);
        // Older versions point into the store-wide pack folder.
        if (version != 4 && version != 5) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t n = size >= 16 ? (size - 16) / (4 + 96) : 0;
        if (n == 0) continue;
        std::vector<uint8_t> entries(n * 96);
        if (::lseek(fd->get(), static_cast<off_t>(16 + 4 * n), SEEK_SET) < 0 || !fs_util::read_exact(fd->get(), entries))
            continue;
        for (uint64_t i = 0; i < n; ++i) {
            ImmutableStoreEntry e;
            std::memcpy(e.bytes.data(), entries.data() + i * 96, 96);
            const ImmutableData d = data_of(e);
            if (d.pack_file == 0 || d.pack_file > packstore::kMaxPackId || d.flags == flags::kObliterated) continue;
            if (ends.size() < d.pack_file) ends.resize(d.pack_file, 0);
            ends[d.pack_file - 1] = std::max<uint64_t>(ends[d.pack_file - 1], uint64_t{d.pack_offset} + d.size_payload);
        }
    }
    return ends;
}

std::expected<void, LocalStoreError> ImmutableTraits::write_bucket(const std::filesystem::path& path,
                                                                   const ImmutableBucket& bucket, uint32_t version,
                                                                   bool durable) {
    static constexpr std::string_view kFailed = "Failed to serialize storage bucket";
    static constexpr bucket_file::WriteSteps kSteps{
        kFailed, kFailed, kFailed, kFailed, kFailed, kFailed, "Immutable store entry and index count mismatch",
        "mid_bucket_write", "after_bucket_rename"};
    return bucket_file::write_via_temp<LocalStoreError>(path, bucket, version, durable, kSteps);
}

std::expected<void, LocalStoreError> ImmutableTraits::before_commit(ImmutableGroup& g, bool durable) {
    // Pack data reaches stable storage before any bucket that points at it.
    if (!durable || !g.extra.pack) return {};
    return varn_error_set::forward(g.extra.pack->sync_unsynced(), msg::kPackSync);
}

}  // namespace varn_storage::local
