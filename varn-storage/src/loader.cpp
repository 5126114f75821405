#include "varn_storage/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "varn_base/runtime.hpp"

namespace varn_storage::defragment {

using varn_base::Bytes;
using varn_base::IoError;
using varn_base::IoErrorKind;

namespace {
// Reads in pieces well below the kernel's per-call limit.
constexpr size_t kReadPiece = size_t{8} << 20;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::expected<void, IoError> read_exact_at(int fd, std::span<uint8_t> out) { return read_exact_at(fd, out, 0); }

std::expected<void, IoError> read_exact_at(int fd, std::span<uint8_t> out, uint64_t offset) {
    size_t done = 0;
    while (done < out.size()) {
        size_t want = std::min(kReadPiece, out.size() - done);
        ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(IoError::simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

std::expected<Bytes, IoError> read_whole_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    const auto length = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    if (length == 0) return Bytes();
    std::vector<uint8_t> buffer(length);
    if (auto r = read_exact_at(file.fd, buffer); !r) return std::unexpected(r.error());
    return Bytes::from_vector(std::move(buffer));
}

varn_base::Task<std::expected<LoadedFile, IoError>> load_file_bytes(std::filesystem::path path,
                                                                    concurrency::PermitPools& pools) {
    auto measure = varn_base::runtime::spawn_blocking([path]() -> std::optional<uint64_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // the read reports what is wrong
        return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    });
    auto measured_wait = std::move(measure).join();
    auto measured = co_await measured_wait;

    LoadedFile loaded;
    if (measured && *measured && **measured > 0) {
        auto permit = co_await concurrency::acquire_memory_permit(**measured, pools);
        loaded.permit = std::move(permit);
    }

    auto read = varn_base::runtime::spawn_blocking([path]() { return read_whole_file(path); });
    auto read_wait = std::move(read).join();
    auto joined = co_await read_wait;
    if (!joined) {
        const auto& failure = joined.error();
        std::string text = failure.to_string();
        if (failure.is_panic()) text += ": " + failure.panic_message();
        co_return std::unexpected(IoError::custom(IoErrorKind::Other, std::move(text)));
    }
    if (!*joined) co_return std::unexpected(std::move(joined->error()));  // the permit goes with `loaded`
    loaded.content = std::move(**joined);
    co_return std::move(loaded);
}

}  // namespace varn_storage::defragment
