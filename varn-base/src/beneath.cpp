#include "varn_base/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "varn_base/fs/entry_kind.hpp"
#include "varn_base/fs/write_file.hpp"

namespace varn_base::fs {

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

EntryKind entry_kind(mode_t mode) noexcept {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

namespace {

// Set once a kernel answered that it has no openat2.
std::atomic<bool> g_no_openat2{false};

std::atomic<Openat2Call> g_openat2_call{nullptr};

long call_openat2(int dir, const char* path, const open_how* how) {
    if (auto call = g_openat2_call.load(std::memory_order_relaxed)) return call(dir, path, how, sizeof *how);
    return ::syscall(SYS_openat2, dir, path, how, sizeof *how);
}

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError leaves_root() { return IoError::simple(IoErrorKind::InvalidInput, "path leaves the working copy"); }

// `rel` with empty and "." components dropped; "..", a leading '/' and NUL refused.
std::expected<std::vector<std::string_view>, IoError> components(std::string_view rel) {
    if (rel.starts_with('/')) return std::unexpected(leaves_root());
    if (rel.find('\0') != std::string_view::npos)
        return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "path holds a NUL byte"));
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view c = rel.substr(pos, end - pos);
        if (c == "..") return std::unexpected(leaves_root());
        if (!c.empty() && c != ".") out.push_back(c);
        pos = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& parts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i) s.push_back('/');
        s.append(parts[i]);
    }
    return s;
}

int retry_openat(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A directory open that failed with ENOTDIR because the entry is a link
// reports the link (ELOOP), as openat2 does.
int link_or(int dir, const std::string& name, int err) {
    struct stat st;
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

std::expected<void, IoError> check(int rc) {
    if (rc != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> chmod_through(int fd, mode_t mode) {
    // An O_PATH descriptor can't be fchmod'ed; its /proc entry names exactly
    // the inode that was opened, never a link.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return check(::chmod(self, mode));
}

}  // namespace

void set_openat2_call(Openat2Call call) { g_openat2_call.store(call, std::memory_order_relaxed); }

std::expected<BeneathRoot, IoError> BeneathRoot::open(const std::filesystem::path& root, Resolve resolve) {
    int fd;
    do {
        fd = ::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return BeneathRoot(Fd(fd), root, resolve);
}

std::expected<std::string, IoError> BeneathRoot::relative(const std::filesystem::path& absolute) const {
    auto base = path_.lexically_normal();
    auto full = absolute.lexically_normal();
    auto b = base.begin(), f = full.begin();
    for (; b != base.end() && !b->empty(); ++b, ++f) {
        if (f == full.end() || *b != *f) return std::unexpected(leaves_root());
    }
    std::string rel;
    for (; f != full.end(); ++f) {
        if (f->empty()) continue;
        if (*f == "..") return std::unexpected(leaves_root());
        if (!rel.empty()) rel.push_back('/');
        rel.append(f->native());
    }
    return rel;
}

std::expected<Fd, IoError> BeneathRoot::resolve(std::string_view rel, int flags, mode_t mode) const {
    auto parts = components(rel);
    if (!parts) return std::unexpected(parts.error());
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const bool creates = (flags & O_CREAT) != 0;
    int fd = -1;
    bool done = false;
    if (parts->empty()) {
        fd = retry_openat(root_.get(), ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
        done = true;
    } else if (resolve_ == Resolve::Auto && !g_no_openat2.load(std::memory_order_relaxed)) {
        std::string clean = joined(*parts, parts->size());
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = creates ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long r;
        do {
            r = call_openat2(root_.get(), clean.c_str(), &how);
        } while (r < 0 && (errno == EINTR || errno == EAGAIN));
        if (r < 0 && (errno == ENOSYS || errno == E2BIG)) {
            g_no_openat2.store(true, std::memory_order_relaxed);
        } else if (r < 0 && errno == EPERM) {
            // A seccomp filter refusing openat2 answers EPERM; the walk
            // below gives the same checks (and a real EPERM again).
        } else {
            fd = static_cast<int>(r);
            done = true;
        }
    }
    if (!done) {
        Fd owned;
        int dir = root_.get();
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            std::string name((*parts)[i]);
            int next = retry_openat(dir, name.c_str(), kDirFlags, 0);
            if (next < 0) return std::unexpected(IoError::from_errno(link_or(dir, name, errno)));
            owned = Fd(next);
            dir = next;
        }
        std::string last(parts->back());
        fd = retry_openat(dir, last.c_str(), flags, mode);
        if (fd < 0) errno = link_or(dir, last, errno);
    }
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    Fd out(fd);
    if (flags & O_PATH) {
        // O_PATH | O_NOFOLLOW opens a final link itself instead of failing.
        struct stat st;
        if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
        if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
    }
    return out;
}

std::expected<Fd, IoError> BeneathRoot::open(std::string_view rel, int flags, mode_t mode) const {
    return resolve(rel, flags, mode);
}

std::expected<Fd, IoError> BeneathRoot::open_dir(std::string_view rel) const {
    return resolve(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
}

std::expected<BeneathRoot::Parent, IoError> BeneathRoot::open_parent(std::string_view rel) const {
    auto parts = components(rel);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty())
        return std::unexpected(IoError::simple(IoErrorKind::InvalidInput, "the working-copy root has no parent"));
    auto dir = resolve(joined(*parts, parts->size() - 1), O_PATH | O_DIRECTORY, 0);
    if (!dir) return std::unexpected(dir.error());
    return Parent{std::move(*dir), std::string(parts->back())};
}

std::expected<struct stat, IoError> BeneathRoot::lstat(std::string_view rel) const {
    struct stat st;
    auto parts = components(rel);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) {
        if (::fstat(root_.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
        return st;
    }
    auto parent = open_parent(rel);
    if (!parent) return std::unexpected(parent.error());
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::last_os_error());
    return st;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::expected<DirPtr, IoError> reader(Fd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return std::unexpected(IoError::last_os_error());
    fd.release();
    return DirPtr(d);
}

// The next entry other than "." and ".."; nullptr at the end (errno set on a failure).
dirent* next_entry(DIR* d) {
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) return nullptr;
        std::string_view n = e->d_name;
        if (n != "." && n != "..") return e;
    }
}

}  // namespace

std::expected<void, IoError> BeneathRoot::list(std::string_view rel,
                                                const std::function<bool(std::string_view)>& each) const {
    auto fd = open_dir(rel);
    if (!fd) return std::unexpected(fd.error());
    auto d = reader(std::move(*fd));
    if (!d) return std::unexpected(d.error());
    while (dirent* e = next_entry(d->get())) {
        if (!each(e->d_name)) return {};
    }
    if (errno != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> BeneathRoot::create_dir_all(std::string_view rel, mode_t mode) const {
    auto parts = components(rel);
    if (!parts) return std::unexpected(parts.error());
    Fd owned;
    int dir = root_.get();
    for (auto part : *parts) {
        std::string name(part);
        if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
        int next = retry_openat(dir, name.c_str(), kDirFlags, 0);
        if (next < 0) return std::unexpected(IoError::from_errno(link_or(dir, name, errno)));
        owned = Fd(next);
        dir = next;
    }
    return {};
}

std::expected<void, IoError> BeneathRoot::unlink(std::string_view rel) const {
    auto parent = open_parent(rel);
    if (!parent) return std::unexpected(parent.error());
    return check(::unlinkat(parent->dir.get(), parent->name.c_str(), 0));
}

std::expected<void, IoError> BeneathRoot::rmdir(std::string_view rel) const {
    auto parent = open_parent(rel);
    if (!parent) return std::unexpected(parent.error());
    return check(::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR));
}

std::expected<void, IoError> BeneathRoot::remove_tree(std::string_view rel) const {
    auto parent = open_parent(rel);
    if (!parent) return std::unexpected(parent.error());
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::last_os_error());
    if (!S_ISDIR(st.st_mode)) return check(::unlinkat(parent->dir.get(), parent->name.c_str(), 0));

    // Depth first with an explicit stack (a deep tree must not exhaust the
    // call stack). Each level holds its directory open; entries are removed
    // relative to it, so nothing is ever reached through a link.
    struct Level {
        DirPtr dir;
        std::string name;  // in the level above (or in `parent` for the first)
    };
    std::vector<Level> stack;
    auto enter = [&](int at, std::string name) -> std::expected<void, IoError> {
        int fd = retry_openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(IoError::last_os_error());
        auto d = reader(Fd(fd));
        if (!d) return std::unexpected(d.error());
        stack.push_back(Level{std::move(*d), std::move(name)});
        return {};
    };
    if (auto r = enter(parent->dir.get(), parent->name); !r) return r;
    while (!stack.empty()) {
        Level& top = stack.back();
        int at = ::dirfd(top.dir.get());
        dirent* e = next_entry(top.dir.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(IoError::last_os_error());
            std::string name = std::move(top.name);
            stack.pop_back();
            int above = stack.empty() ? parent->dir.get() : ::dirfd(stack.back().dir.get());
            if (auto r = check(::unlinkat(above, name.c_str(), AT_REMOVEDIR)); !r) return r;
            continue;
        }
        std::string name = e->d_name;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto r = enter(at, std::move(name)); !r) return r;
        } else if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(IoError::last_os_error());
        }
    }
    return {};
}

std::expected<void, IoError> BeneathRoot::rename(std::string_view from, std::string_view to) const {
    auto a = open_parent(from);
    if (!a) return std::unexpected(a.error());
    auto b = open_parent(to);
    if (!b) return std::unexpected(b.error());
    return check(::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()));
}

std::expected<struct stat, IoError> BeneathRoot::write_file(std::string_view rel, std::span<const uint8_t> data,
                                                           bool sync) const {
    auto parent = open_parent(rel);
    if (!parent) return std::unexpected(parent.error());
    return write_file_at(parent->dir.get(), parent->name.c_str(), data, sync);
}

std::expected<void, IoError> BeneathRoot::chmod(std::string_view rel, mode_t mode) const {
    auto fd = resolve(rel, O_PATH, 0);
    if (!fd) return std::unexpected(fd.error());
    return chmod_through(fd->get(), mode);
}

}  // namespace varn_base::fs
