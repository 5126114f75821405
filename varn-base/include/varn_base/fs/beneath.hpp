#pragma once
// The one way to touch paths inside a working copy. A `BeneathRoot` holds the
// working copy's root directory open; every path given to it is relative to
// that root and is resolved component by component without following a
// single symbolic link and without leaving the root, so a link planted
// anywhere in the tree (a directory link on the way or a link at the end)
// can never make a create, write, delete, rename or permission change land
// outside. The kernel does the resolution in one step where it can
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); on kernels without
// it each component is opened with openat and O_NOFOLLOW.
//
// Relative paths are '/'-separated. Empty components and "." are skipped; a
// ".." component, a leading '/' or a NUL byte is refused (InvalidInput). The
// empty path names the root itself. A link met on the way fails with ELOOP.
// The root's own path may hold links: choosing the root is the user's call.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "varn_base/fs/fd.hpp"
#include "varn_base/io_error.hpp"

struct open_how;

namespace varn_base::fs {

// Test seam: stands in for the openat2 system call (nullptr: the real one),
// e.g. to refuse it as a seccomp filter does (EPERM). Not for production use.
using Openat2Call = long (*)(int dir, const char* path, const ::open_how* how, size_t size);
void set_openat2_call(Openat2Call call);

// How paths are resolved: Auto uses openat2 where the kernel has it;
// PerComponent always walks with openat (tests run both).
enum class Resolve : uint8_t { Auto, PerComponent };

class BeneathRoot {
public:
    static std::expected<BeneathRoot, IoError> open(const std::filesystem::path& root, Resolve resolve = Resolve::Auto);

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return root_.get(); }

    // The part of `absolute` below the root, compared by components (no
    // file-system access). InvalidInput when it is not below the root or
    // climbs with "..".
    std::expected<std::string, IoError> relative(const std::filesystem::path& absolute) const;

    // Opens `rel` with `flags` (O_NOFOLLOW and O_CLOEXEC added). With O_CREAT
    // the entry is created in its directory; a link at `rel` fails instead.
    std::expected<Fd, IoError> open(std::string_view rel, int flags, mode_t mode = 0) const;
    // A directory, readable (listing).
    std::expected<Fd, IoError> open_dir(std::string_view rel) const;

    // The directory holding `rel`'s last component, opened beneath the root
    // (an O_PATH descriptor: for the *at calls), and that component's name.
    // For the root itself: InvalidInput.
    struct Parent {
        Fd dir;
        std::string name;
    };
    std::expected<Parent, IoError> open_parent(std::string_view rel) const;

    // The entry itself (never its link target).
    std::expected<struct stat, IoError> lstat(std::string_view rel) const;
    // The names in directory `rel` ("." and ".." left out), in listing order,
    // until `each` returns false.
    std::expected<void, IoError> list(std::string_view rel, const std::function<bool(std::string_view)>& each) const;

    // Creates every missing directory of `rel`. An existing directory is fine;
    // a link or a file on the way fails.
    std::expected<void, IoError> create_dir_all(std::string_view rel, mode_t mode = 0777) const;
    // Removes a non-directory entry (a file or the link itself).
    std::expected<void, IoError> unlink(std::string_view rel) const;
    // Removes an empty directory.
    std::expected<void, IoError> rmdir(std::string_view rel) const;
    // Removes `rel` and, for a directory, everything below it; links inside
    // are removed as links, never entered.
    std::expected<void, IoError> remove_tree(std::string_view rel) const;
    // Renames `from` onto `to` (replacing a file there), both beneath the root.
    std::expected<void, IoError> rename(std::string_view from, std::string_view to) const;
    // Writes `data` as the whole content of the file `rel` (write_file_at in
    // write_file.hpp: a link there is replaced, a FIFO refused); its status
    // after the write.
    std::expected<struct stat, IoError> write_file(std::string_view rel, std::span<const uint8_t> data,
                                                   bool sync) const;
    // Sets the permission bits of the entry itself; a link fails with ELOOP.
    // The empty path changes the root.
    std::expected<void, IoError> chmod(std::string_view rel, mode_t mode) const;

private:
    BeneathRoot(Fd root, std::filesystem::path path, Resolve resolve)
        : root_(std::move(root)), path_(std::move(path)), resolve_(resolve) {}

    std::expected<Fd, IoError> resolve(std::string_view clean, int flags, mode_t mode) const;

    Fd root_;
    std::filesystem::path path_;
    Resolve resolve_;
};

}  // namespace varn_base::fs
