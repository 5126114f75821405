#pragma once
// The file-system steps that carry engine logic. Each is a synchronous
// function meant to run, once, on the runtime's blocking pool, owning its
// inputs:
//
//     auto h = varn_base::runtime::spawn_blocking(
//         [p = std::move(path)] { return fs_steps::read_file_content(p); });
//     auto content = co_await std::move(h);
//
// Outcomes are values: the operating system's error unchanged, or for the
// staging renames an optional message.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "varn_base/bytes.hpp"
#include "varn_base/channel.hpp"
#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/io_error.hpp"

namespace varn_revision {

// The one mapping of entry kinds (regular files only are files).
using FileKind = varn_base::fs::EntryKind;

// A file's metadata as the platform gives it. Symbolic links are described
// as links, never followed.
struct FsMetadata {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    uint32_t mode = 0;  // permission bits and type, as st_mode
    timespec accessed{};
    timespec modified{};
    timespec changed{};
    uint64_t device = 0;
    uint64_t inode = 0;

    static FsMetadata from_stat(const struct stat& st) noexcept;
    bool is_file() const noexcept { return kind == FileKind::File; }
    bool is_dir() const noexcept { return kind == FileKind::Directory; }
    bool is_symlink() const noexcept { return kind == FileKind::Symlink; }
    bool readonly() const noexcept { return (mode & 0222) == 0; }
};

// One entry of a streamed directory listing.
struct DirEntryRecord {
    FsMetadata metadata;
    std::string name;        // the file name as UTF-8 (ill-formed bytes become U+FFFD)
    uint64_t name_hash = 0;  // node_name_hash (xxh3_64 of the lower-cased name)
};

namespace fs_steps {

// The whole content of a file, read into one buffer of exactly its size as
// the open file reported it. A file that shrinks meanwhile fails with
// "failed to fill whole buffer"; one that grows gives its first bytes only.
// Large files are read too, not mapped: a mapped working file that another
// program truncates would kill the process.
std::expected<varn_base::Bytes, varn_base::IoError> read_file_content(const std::filesystem::path& path);

// Sends one record per readable entry of `dir` ("." and ".." left out) and
// closes the stream by dropping `tx` at the end. Never follows a link and
// never opens an entry, so links to ancestors, FIFOs, sockets and devices
// are reported, not entered. An unreadable directory gives an empty stream;
// a receiver that went away does not stop the listing.
void stream_directory_entries(const std::filesystem::path& dir,
                              varn_base::sync::mpsc::UnboundedSender<DirEntryRecord> tx);

// Fills `out` from the start of the file; a shorter file fails with
// "failed to fill whole buffer". Interrupted reads are retried.
std::expected<void, varn_base::IoError> read_file_head(const std::filesystem::path& path, std::span<uint8_t> out);

// The first 48 bytes of a legacy anchor file as an address.
std::expected<varn_base::Address, varn_base::IoError> read_anchor_file(const std::filesystem::path& path);

// Writes `content` as the whole file (created or truncated), flushing data
// and metadata to the device when asked; the metadata after the write. A link
// at `path` is replaced by the file, never written through; a FIFO, socket
// or device there fails (InvalidInput) without blocking.
std::expected<FsMetadata, varn_base::IoError> write_content_file(const std::filesystem::path& path,
                                                                 varn_base::Bytes content, bool flush);

// Renames `from` onto `to`, replacing an existing target file.
std::expected<void, varn_base::IoError> replace_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Renames with util::fs::rename_path.
std::expected<void, varn_base::IoError> rename_step(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// As rename_step; a failure as "Unable to rename file system path {} to {}: {}".
std::optional<std::string> rename_with_message(const std::filesystem::path& from, const std::filesystem::path& to);

// When `dir` lists both `old_name` and `new_name` (two case variants of one
// entry on a case-folding file system), renames the old onto the new. Where
// the file system keeps them as two different files, both stay untouched:
// replacing one would lose the other's content.
std::optional<std::string> unify_case_rename(const std::filesystem::path& dir, const std::string& old_name,
                                             const std::string& new_name);

}  // namespace fs_steps
}  // namespace varn_revision
