#include "varn_revision/text_forms.hpp"

#include <chrono>
#include <mutex>

#include "varn_base/crypto.hpp"
#include "varn_base/panic.hpp"
#include "varn_base/text.hpp"

namespace varn_revision {

std::string display_text(const char* data, uint64_t len) {
    if (len == 0) return {};
    return varn_base::lossy_utf8(std::string_view(data, len));
}

std::string_view to_string(VarnBranchLocation location) noexcept {
    return location == VarnBranchLocation::Remote ? "remote" : "local";
}

std::string repository_context_debug(const varn_base::AddressContext& partition) {
    return "RepositoryContext(" + partition.fmt_hex() + ")";
}

namespace {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterLimit = uint64_t{1} << kCounterBits;

void fill_random(std::span<uint8_t> out) {
    if (!varn_base::crypto::random_bytes(out)) varn_base::panic("instance id: no random bytes");
}

uint64_t random_counter_start() {
    std::array<uint8_t, 8> r{};
    fill_random(r);
    uint64_t v = 0;
    for (uint8_t b : r) v = (v << 8) | b;
    // Below 2^41: at least 2^41 ids fit into the same millisecond.
    return v & ((kCounterLimit >> 1) - 1);
}

}  // namespace

InstanceId InstanceIdGenerator::next(uint64_t unix_ms) {
    if (unix_ms > last_ms_) {
        last_ms_ = unix_ms;
        counter_ = random_counter_start();
    } else if (++counter_ >= kCounterLimit) {
        // Counter spent (or the clock went back and we keep counting on the
        // last millisecond): take the next millisecond.
        ++last_ms_;
        counter_ = random_counter_start();
    }
    InstanceId id;
    auto& b = id.bytes;
    const uint64_t ms = last_ms_ & ((uint64_t{1} << 48) - 1);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    const uint64_t rand_a = counter_ >> 30;         // 12 bits
    const uint64_t rand_b_top = counter_ & 0x3FFFFFFF;  // 30 bits
    b[6] = static_cast<uint8_t>(0x70 | ((rand_a >> 8) & 0x0F));
    b[7] = static_cast<uint8_t>(rand_a & 0xFF);
    b[8] = static_cast<uint8_t>(0x80 | ((rand_b_top >> 24) & 0x3F));
    b[9] = static_cast<uint8_t>(rand_b_top >> 16);
    b[10] = static_cast<uint8_t>(rand_b_top >> 8);
    b[11] = static_cast<uint8_t>(rand_b_top);
    fill_random(std::span<uint8_t>(b).subspan(12, 4));
    return id;
}

InstanceId InstanceId::generate() {
    static std::mutex mu;
    static InstanceIdGenerator generator;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    std::lock_guard lock(mu);
    return generator.next(ms);
}

}  // namespace varn_revision
