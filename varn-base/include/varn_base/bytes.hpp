#pragma once
// A reference-counted, cheaply copied, immutable byte buffer. Copies share one
// block; the block is freed when the last copy goes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace varn_base {

class Bytes {
public:
    Bytes() = default;

    static Bytes copy_of(std::span<const uint8_t> data);
    static Bytes from_vector(std::vector<uint8_t>&& data);

    const uint8_t* data() const noexcept { return block_ ? block_->data() + offset_ : nullptr; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const uint8_t> span() const noexcept { return {data(), size_}; }

    // A view of [start, start + len) sharing this buffer's block. Past-the-end
    // requests are clamped to the buffer.
    Bytes slice(size_t start, size_t len) const;

    std::vector<uint8_t> to_vector() const { return {data(), data() + size_}; }

    // Number of Bytes values that share this block (0 for the empty buffer).
    long use_count() const noexcept { return block_.use_count(); }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

private:
    std::shared_ptr<const std::vector<uint8_t>> block_;
    size_t offset_ = 0;
    size_t size_ = 0;
};

}  // namespace varn_base
