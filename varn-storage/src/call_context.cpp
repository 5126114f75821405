#include "varn_storage/call_context.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "varn_base/hash.hpp"
#include "varn_base/panic.hpp"
#include "varn_base/text.hpp"

namespace varn_storage::call {

std::string new_correlation_id() {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            varn_base::fatal("failed to read the system's random source for a correlation id");
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
    std::string hex = varn_base::encode_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

CallPrelude prepare_call(varn::VarnGlobals globals, concurrency::PermitPools& pools) {
    pools.set_file_count_limit(globals.file_count_limit);
    pools.set_compress_task_limit(globals.compress_task_limit);
    if (globals.correlation_id.empty()) globals.correlation_id = new_correlation_id();
    std::string event_id = varn_base::lossy_utf8(globals.correlation_id);
    return CallPrelude{std::move(globals), std::move(event_id)};
}

varn_base::Task<std::string> text_slot(std::shared_ptr<TextSlot> slot) {
    auto lock = slot->mutex().lock();
    auto guard = co_await lock;
    std::string copy(*guard);
    co_return copy;
}

CString::CString(std::string_view text) : buffer_(new char[text.size() + 1]), length_(text.size()) {
    if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
    buffer_[text.size()] = '\0';
}

}  // namespace varn_storage::call
