#include "varn_base/grow_vec.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "varn_base/panic.hpp"

namespace varn_base::grow_vec_detail {

void chunk_alloc_failed() noexcept { fatal("Unable to allocate memory for heap boxed item"); }

void insert_past_len(std::size_t index, std::size_t len) noexcept {
    fatal(fmt::format("insertion index (is {}) should be <= len (is {})", index, len));
}

void handle_out_of_range(std::uint32_t handle, std::size_t chunk, std::size_t chunks) noexcept {
    fatal(fmt::format("index out of range: handle {} lies in chunk {}, but the vector has {} chunks", handle, chunk,
                      chunks));
}

std::expected<void, IoError> write_all(int fd, const void* data, std::size_t len) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(IoError::simple(IoErrorKind::WriteZero, "failed to write whole buffer"));
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> read_exact(int fd, void* data, std::size_t len) noexcept {
    auto* p = static_cast<unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(IoError::simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace varn_base::grow_vec_detail
