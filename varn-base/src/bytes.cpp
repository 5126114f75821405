#include "varn_base/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace varn_base {

Bytes Bytes::copy_of(std::span<const uint8_t> data) {
    return from_vector(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::from_vector(std::vector<uint8_t>&& data) {
    Bytes b;
    b.size_ = data.size();
    b.block_ = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    return b;
}

Bytes Bytes::slice(size_t start, size_t len) const {
    Bytes b = *this;
    start = std::min(start, size_);
    b.offset_ = offset_ + start;
    b.size_ = std::min(len, size_ - start);
    return b;
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace varn_base
