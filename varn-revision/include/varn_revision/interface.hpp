#pragma once
// Records that cross the engine's call interface: texts and arrays in plain
// owned blocks (a pointer and a length) that a caller on the other side can
// read without the engine's types, and the error record of a failed call.
//
// Each type owns its blocks: dropping (or `release`) frees them once and
// leaves the fields null and zero, so a second release frees nothing.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "varn_base/panic.hpp"
#include "varn_error_set/error_set.hpp"

namespace varn_revision {

// Interface text: `len` bytes followed by a NUL, in one block of len + 1
// bytes; a null pointer is "no text".
class VarnText {
public:
    VarnText() noexcept = default;
    explicit VarnText(std::string_view text);
    VarnText(VarnText&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
    VarnText& operator=(VarnText&& o) noexcept {
        if (this != &o) {
            release();
            ptr_ = std::exchange(o.ptr_, nullptr);
            len_ = std::exchange(o.len_, 0);
        }
        return *this;
    }
    ~VarnText() { release(); }

    void release() noexcept;

    const char* data() const noexcept { return ptr_; }
    uint64_t size() const noexcept { return len_; }
    bool is_null() const noexcept { return ptr_ == nullptr; }
    std::string_view view() const noexcept { return ptr_ ? std::string_view(ptr_, len_) : std::string_view(); }

private:
    char* ptr_ = nullptr;
    uint64_t len_ = 0;
};
static_assert(sizeof(VarnText) == 16 && alignof(VarnText) == 8);

struct VarnTraceLocation {
    VarnText file;
    uint32_t line = 0;
    uint32_t column = 0;
    VarnText context;  // null when the location has no message
};
static_assert(sizeof(VarnTraceLocation) == 40 && alignof(VarnTraceLocation) == 8);

namespace detail {
[[noreturn]] void varn_array_layout_overflow();
}

// The interface array: `count` elements in one block aligned for T; a null
// pointer is empty.
template <class T>
class VarnArray {
public:
    VarnArray() noexcept = default;
    explicit VarnArray(uint64_t count) {
        if (count == 0) return;
        check_layout(count);
        ptr_ = static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t(alignof(T))));
        for (uint64_t i = 0; i < count; ++i) new (ptr_ + i) T();
        count_ = count;
    }
    VarnArray(VarnArray&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    VarnArray& operator=(VarnArray&& o) noexcept {
        if (this != &o) {
            release();
            ptr_ = std::exchange(o.ptr_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    ~VarnArray() { release(); }

    // Frees every element's blocks, then the element block.
    void release() noexcept {
        if (ptr_ == nullptr || count_ == 0) return;
        for (uint64_t i = 0; i < count_; ++i) ptr_[i].~T();
        check_layout(count_);
        ::operator delete(ptr_, std::align_val_t(alignof(T)));
        ptr_ = nullptr;
        count_ = 0;
    }

    T* data() noexcept { return ptr_; }
    const T* data() const noexcept { return ptr_; }
    uint64_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    T& operator[](uint64_t i) noexcept { return ptr_[i]; }
    const T& operator[](uint64_t i) const noexcept { return ptr_[i]; }
    std::span<const T> span() const noexcept { return {ptr_, static_cast<size_t>(count_)}; }

private:
    static void check_layout(uint64_t count) noexcept {
        // The block size must fit the largest allocation (a signed 64-bit size).
        if (count > static_cast<uint64_t>(INT64_MAX) / sizeof(T)) detail::varn_array_layout_overflow();
    }

    T* ptr_ = nullptr;
    uint64_t count_ = 0;
};
static_assert(sizeof(VarnArray<uint8_t>) == 16);

// The error of a failed engine call as the interface reports it: the kind's
// interface code, the error's text and its trace, oldest first. A successful
// call reports code 0, no message and no locations.
struct VarnErrorDetail {
    int32_t errorCode = 0;
    VarnText message;
    VarnArray<VarnTraceLocation> traceLocations;

    static VarnErrorDetail success() { return {}; }
    static VarnErrorDetail from_error(const varn_error_set::ErrorValue& error);

    void release() noexcept {
        message.release();
        traceLocations.release();
    }
};

}  // namespace varn_revision
