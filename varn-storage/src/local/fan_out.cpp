#include "varn_storage/local/fan_out.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>
#include <cstring>
#include <system_error>

#include "varn_base/log.hpp"
#include "varn_storage/fs_util.hpp"

namespace varn_storage::local::fan_out {

using varn_base::IoError;
using varn_base::IoErrorKind;

namespace {
constexpr std::string_view kTarget = "varn_storage::local::fan_out";

uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

std::optional<uint64_t> next_fan_out_level(uint64_t level, uint64_t fullest, uint64_t limit) noexcept {
    if (limit == 0) limit = 1;
    if (fullest <= limit) return std::nullopt;
    unsigned __int128 p = static_cast<unsigned __int128>(level) * fullest;
    uint64_t product = p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
    uint64_t q = product / limit + (product % limit != 0 ? 1 : 0);
    uint64_t candidate = q < 2 ? 1 : q <= 32 ? 32 : q <= 64 ? 64 : q <= 128 ? 128 : 256;
    if (candidate > level) return candidate;
    return std::nullopt;
}

LevelRead read_level_file(const std::filesystem::path& path) {
    auto fd = fs_util::open_regular(path);
    if (!fd) {
        if (fd.error().kind() == IoErrorKind::NotFound) return std::optional<uint32_t>{};
        return std::unexpected(fd.error());
    }
    std::array<uint8_t, 16> h{};
    if (auto r = fs_util::read_exact(fd->get(), h); !r) return std::unexpected(r.error());
    uint32_t magic = get_u32(h.data());
    if (magic != kLevelMagic)
        return std::unexpected(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("level header file has invalid magic 0x{:08x}, expected 0x{:08x}", magic, kLevelMagic)));
    uint32_t version = get_u32(h.data() + 4);
    if (version != kLevelVersion)
        return std::unexpected(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("level header file has unsupported version {}, expected {}", version, kLevelVersion)));
    uint32_t level = get_u32(h.data() + 8);
    // Bucket numbers stop at 255 and groups only take these levels: any other
    // value would index buckets that do not exist.
    if (!is_valid_level(level))
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidData, fmt::format("level header file has invalid level {}", level)));
    return std::optional<uint32_t>{level};
}

std::expected<void, IoError> write_level_file(const std::filesystem::path& path, uint32_t level, bool durable) {
    std::array<uint8_t, 16> h{};
    uint32_t fields[4] = {kLevelMagic, kLevelVersion, level, 0};
    std::memcpy(h.data(), fields, 16);
    return fs_util::replace_file(path, h, durable);
}

LevelRead read_group_level(const std::filesystem::path& group_dir) { return read_level_file(level_path(group_dir)); }

std::expected<void, IoError> remove_level_pending(const std::filesystem::path& group_dir) {
    return fs_util::remove_file(pending_path(group_dir));
}

LevelRead recover_pending_level(const std::filesystem::path& group_dir, bool durable) {
    auto pending = read_level_file(pending_path(group_dir));
    if (!pending) return pending;
    if (!*pending) return pending;
    const uint32_t level = **pending;
    for (uint32_t i = 0; i < level; ++i) {
        auto from = group_dir / fmt::format("index_{:02x}.new", i);
        auto to = group_dir / fmt::format("index_{:02x}", i);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            if (errno == ENOENT) continue;
            IoError e = IoError::last_os_error();
            varn_base::log::write(varn_base::log::kWarn, kTarget, "Recovery rename {} -> {} failed: {}",
                                  from.string(), to.string(), e.to_string());
        }
    }
    if (durable)
        if (auto r = fs_util::sync_dir(group_dir); !r) return std::unexpected(r.error());
    if (auto r = write_level_file(level_path(group_dir), level, durable); !r) return std::unexpected(r.error());
    if (auto r = remove_level_pending(group_dir); !r) return std::unexpected(r.error());
    if (durable)
        if (auto r = fs_util::sync_dir(group_dir); !r) return std::unexpected(r.error());
    return std::optional<uint32_t>{level};
}

std::vector<std::pair<uint32_t, std::filesystem::path>> list_bucket_files(const std::filesystem::path& group_dir) {
    std::vector<std::pair<uint32_t, std::filesystem::path>> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(group_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 8 || !name.starts_with("index_")) continue;
        uint32_t b = 0;
        auto [p, e] = std::from_chars(name.data() + 6, name.data() + 8, b, 16);
        if (e != std::errc() || p != name.data() + 8) continue;
        out.emplace_back(b, it->path());
    }
    return out;
}

namespace {
// A bucket file's lowest and highest selector in index order (entries sort
// by key, and the selector is the key's leading byte within a group).
struct FileSpan {
    uint32_t bucket;
    uint8_t low, high;
};

std::optional<FileSpan> read_span(const std::filesystem::path& path, uint32_t bucket, EntryShape shape) {
    auto fd = fs_util::open_regular(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_size < 16) return std::nullopt;
    const uint64_t n = (static_cast<uint64_t>(st.st_size) - 16) / (4 + shape.entry_size);
    if (n == 0) return std::nullopt;
    auto at = [&](uint64_t offset, std::span<uint8_t> out) {
        return ::pread(fd->get(), out.data(), out.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(out.size());
    };
    uint8_t raw[4];
    uint32_t first, last;
    // A file whose header disagrees with its size is damaged (or of another
    // entry size): it shows nothing.
    if (!at(8, raw) || get_u32(raw) != n) return std::nullopt;
    if (!at(16, raw)) return std::nullopt;
    first = get_u32(raw);
    if (!at(16 + 4 * (n - 1), raw)) return std::nullopt;
    last = get_u32(raw);
    if (first >= n || last >= n) return std::nullopt;
    const uint64_t entries = 16 + 4 * n;
    uint8_t low, high;
    if (!at(entries + first * shape.entry_size + shape.selector_offset, {&low, 1}) ||
        !at(entries + last * shape.entry_size + shape.selector_offset, {&high, 1}))
        return std::nullopt;
    return FileSpan{bucket, low, high};
}

bool agrees(uint64_t level, const FileSpan& f) {
    return f.bucket < level && bucket_for_selector(level, f.low) == f.bucket &&
           bucket_for_selector(level, f.high) == f.bucket;
}
}  // namespace

std::optional<uint32_t> level_shown_by_files(const std::filesystem::path& group_dir, uint32_t level,
                                             EntryShape shape) {
    std::vector<uint32_t> buckets;
    for (const auto& [b, path] : list_bucket_files(group_dir)) buckets.push_back(b);
    std::sort(buckets.begin(), buckets.end());
    auto span_of = [&](uint32_t b) { return read_span(group_dir / fmt::format("index_{:02x}", b), b, shape); };
    bool contradicted = !buckets.empty() && buckets.back() >= level;
    for (size_t i = 0, sampled = 0; !contradicted && i < buckets.size() && sampled < 2; ++i) {
        auto f = span_of(buckets[i]);
        if (!f) continue;
        ++sampled;
        contradicted = !agrees(level, *f);
    }
    if (!contradicted) return std::nullopt;
    std::vector<FileSpan> spans;
    for (uint32_t b : buckets)
        if (auto f = span_of(b)) spans.push_back(*f);
    for (uint32_t candidate : {256u, 128u, 64u, 32u, 1u}) {
        if (candidate == level) continue;
        if (std::all_of(spans.begin(), spans.end(), [&](const FileSpan& f) { return agrees(candidate, f); }))
            return candidate;
    }
    return std::nullopt;
}

uint32_t settle_level_against_files(const std::filesystem::path& group_dir, uint32_t level, EntryShape shape) {
    auto shown = level_shown_by_files(group_dir, level, shape);
    if (!shown) return level;
    varn_base::log::write(varn_base::log::kWarn, kTarget,
                          "Level file of {} says {} but its bucket files show level {}; taking {}", group_dir.string(),
                          level, *shown, *shown);
    if (auto r = write_level_file(level_path(group_dir), *shown, true); !r)
        varn_base::log::write(varn_base::log::kWarn, kTarget, "Failed to rewrite level file of {}: {}",
                              group_dir.string(), r.error().to_string());
    return *shown;
}

void remove_stale_new_files(const std::filesystem::path& group_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(group_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("index_") && (name.ends_with(".new") || name.ends_with(".new.tmp")))
            (void)fs_util::remove_file(it->path());
    }
}

}  // namespace varn_storage::local::fan_out
