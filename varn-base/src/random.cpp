#include "varn_base/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "varn_base/hash.hpp"
#include "varn_base/panic.hpp"

namespace varn_base {

void os_random_bytes(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("failed to read the system's random source");
        }
        got += static_cast<size_t>(n);
    }
}

std::string random_uuid_v4() {
    std::array<uint8_t, 16> b{};
    os_random_bytes(b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
    std::string hex = encode_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace varn_base
