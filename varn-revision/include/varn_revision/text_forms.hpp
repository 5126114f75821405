#pragma once
// Small fixed text forms of engine values for messages and logs: interface
// texts, branch locations, repository handles and instance ids.
#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn_base/fmt_text.hpp"
#include "varn_base/hash.hpp"
#include "varn/values.hpp"

namespace varn_revision {

// An interface text's bytes as UTF-8, each invalid sequence as U+FFFD;
// nothing for length 0 (the pointer is then not read).
std::string display_text(const char* data, uint64_t len);
inline std::string display_text(std::string_view text) { return display_text(text.data(), text.size()); }

using varn::VarnBranchLocation;
std::string_view to_string(VarnBranchLocation location) noexcept;

// "RepositoryContext(<partition id, 32 lower-case hex digits>)".
std::string repository_context_debug(const varn_base::AddressContext& partition);

// One working copy of a repository.
struct InstanceId {
    std::array<uint8_t, 16> bytes{};
    // 32 lower-case hex digits, first byte first.
    std::string to_string() const { return varn_base::encode_hex(bytes); }
    bool is_zero() const noexcept { return bytes == std::array<uint8_t, 16>{}; }
    // A new id from the process-wide generator: a version 7 UUID whose ids
    // increase, also within one millisecond and when the wall clock steps
    // back.
    static InstanceId generate();
    friend bool operator==(const InstanceId&, const InstanceId&) = default;
    friend auto operator<=>(const InstanceId&, const InstanceId&) = default;
};

// Version 7 UUIDs (RFC 9562): 48 bits of Unix milliseconds, the version,
// a 42-bit counter (rand_a and the top of rand_b) that starts at a random
// value below 2^41 in each new millisecond and counts up within it, the
// variant, and 32 random bits. A counter that runs out moves on to the next
// millisecond, so ids never repeat and never go down.
class InstanceIdGenerator {
public:
    InstanceId next(uint64_t unix_ms);

private:
    uint64_t last_ms_ = 0;
    uint64_t counter_ = 0;
};

}  // namespace varn_revision

// The id shows as its 32 digits whatever width or fill the caller asks for.
template <>
struct fmt::formatter<varn_revision::InstanceId> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <class Ctx>
    auto format(const varn_revision::InstanceId& id, Ctx& ctx) const {
        std::string text = id.to_string();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
