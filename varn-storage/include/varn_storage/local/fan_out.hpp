#pragma once
// Fan-out levels of a store group: how many bucket files a group has, the
// level files that record it ("level", "level.pending") and the recovery that
// completes an interrupted fan-out commit at open.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>
#include <optional>

#include "varn_base/io_error.hpp"

namespace varn_storage::local::fan_out {

inline constexpr uint32_t kLevelMagic = 0x4F4E564C;  // "LVNO"
inline constexpr uint32_t kLevelVersion = 1;

// The levels a group can have; a level only grows.
constexpr bool is_valid_level(uint64_t level) noexcept {
    return level == 1 || level == 32 || level == 64 || level == 128 || level == 256;
}

// Bucket of an entry whose selector byte is `selector` at `level`.
constexpr uint32_t bucket_for_selector(uint64_t level, uint8_t selector) noexcept {
    if (level < 2) return 0;
    unsigned shift = 0;
    for (uint64_t v = 256 / level; v > 1; v >>= 1) ++shift;
    return static_cast<uint32_t>(selector >> shift);
}

// The level a group moves to when its fullest changed bucket holds `fullest`
// entries, or none when it stays.
std::optional<uint64_t> next_fan_out_level(uint64_t level, uint64_t fullest, uint64_t limit) noexcept;

using LevelRead = std::expected<std::optional<uint32_t>, varn_base::IoError>;

// None when the file does not exist. A short file, a wrong magic or version,
// or a level that no group can have is an InvalidData / UnexpectedEof error.
LevelRead read_level_file(const std::filesystem::path& path);
// Written through a temporary file and a rename, so a crash leaves the old or
// the new file; `durable` syncs the file and the folder.
std::expected<void, varn_base::IoError> write_level_file(const std::filesystem::path& path, uint32_t level,
                                                          bool durable);

inline std::filesystem::path level_path(const std::filesystem::path& group_dir) { return group_dir / "level"; }
inline std::filesystem::path pending_path(const std::filesystem::path& group_dir) {
    return group_dir / "level.pending";
}

LevelRead read_group_level(const std::filesystem::path& group_dir);
std::expected<void, varn_base::IoError> remove_level_pending(const std::filesystem::path& group_dir);

// Completes a commit that left "level.pending": moves every "index_bb.new"
// below the pending level over "index_bb", records the level and removes the
// marker. None when there was nothing to recover.
LevelRead recover_pending_level(const std::filesystem::path& group_dir, bool durable);

// The bucket files of a group folder ("index_bb", two hex digits; no
// ".new" or ".tmp" files), as (bucket number, path), in no order.
std::vector<std::pair<uint32_t, std::filesystem::path>> list_bucket_files(const std::filesystem::path& group_dir);

// Where a bucket file's entries keep the byte that picks their bucket.
struct EntryShape {
    size_t entry_size;       // bytes of one entry on disk
    size_t selector_offset;  // the selector byte inside an entry
};

// The level a group folder's bucket files show when they contradict the
// level its "level" file records (a file numbered at or above that level,
// or entries that the level would look for in another bucket), else none.
// Cheap when they agree: file names and the first two non-empty files.
std::optional<uint32_t> level_shown_by_files(const std::filesystem::path& group_dir, uint32_t level,
                                             EntryShape shape);

// Takes the level the files show when it differs from `level` (logged) and
// rewrites the "level" file durably; returns the level to use.
uint32_t settle_level_against_files(const std::filesystem::path& group_dir, uint32_t level, EntryShape shape);

// Removes the ".new" (and ".new.tmp") bucket files of a commit that stopped
// before it wrote "level.pending": they must never be moved into place by a
// later recovery. Only called while no "level.pending" exists.
void remove_stale_new_files(const std::filesystem::path& group_dir);

}  // namespace varn_storage::local::fan_out
