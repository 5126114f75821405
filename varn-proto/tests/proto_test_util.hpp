#pragma once
// Byte-building helpers of the codec tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "varn_base/bytes.hpp"

namespace varn_proto::testing {

using Raw = std::vector<uint8_t>;

inline Raw raw(std::initializer_list<int> bytes) {
    Raw out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

inline Raw raw(std::string_view text) { return Raw(text.begin(), text.end()); }

// n bytes first, first + 1, ...
inline Raw seq(size_t n, uint8_t first = 0) {
    Raw out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

template <class... Parts>
Raw cat(const Parts&... parts) {
    Raw out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

inline varn_base::Bytes buf(const Raw& r) { return varn_base::Bytes::copy_of(r); }
inline varn_base::Bytes buf(std::string_view s) {
    return varn_base::Bytes::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace varn_proto::testing
