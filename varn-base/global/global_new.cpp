// Every global operator new and delete form, forwarded to the process's
// allocation entry points (varn_base/allocator.hpp).
//
// Built as an object library and linked into every executable, so these
// definitions take precedence over the C++ runtime's for the whole process,
// shared libraries included. Sanitizer builds leave operator new to the
// sanitizer, which checks new/delete pairing on its own heap.
#if !defined(VARN_SANITIZER_BUILD)

#include <cstddef>
#include <new>

#include "varn_base/allocator.hpp"

namespace {

namespace va = varn_base::allocator;

// A plain new must suit any object of the requested size whose alignment is
// fundamental. An object's size is a multiple of its alignment, so the lowest
// set bit of the size (at most the default new alignment, 16) is enough: a
// 24-byte request needs 8, which lets mimalloc serve it from its 24-byte
// class instead of over-allocating. Deletes derive the same value from the
// size, or treat an unknown size as such a plain block: both backends release
// blocks of alignment up to 16 alike.
constexpr std::size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

inline std::size_t plain_align(std::size_t size) noexcept {
    const std::size_t lowest = size & (~size + 1);
    return (lowest == 0 || lowest > kDefaultAlign) ? kDefaultAlign : lowest;
}

[[gnu::noinline]] void* allocate_or_throw(std::size_t size, std::size_t align) {
    for (;;) {
        if (void* block = va::alloc(size, align)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

inline void* allocate_nothrow(std::size_t size, std::size_t align) noexcept {
    try {
        return allocate_or_throw(size, align);
    } catch (...) {
        return nullptr;
    }
}

inline void* allocate(std::size_t size, std::size_t align) {
    if (void* block = va::alloc(size, align)) [[likely]]
        return block;
    return allocate_or_throw(size, align);
}

inline void release(void* block, std::size_t size, std::size_t align) noexcept {
    va::dealloc(block, size, align);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, plain_align(size)); }
void* operator new[](std::size_t size) { return allocate(size, plain_align(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (void* block = va::alloc(size, plain_align(size))) [[likely]]
        return block;
    return allocate_nothrow(size, plain_align(size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (void* block = va::alloc(size, plain_align(size))) [[likely]]
        return block;
    return allocate_nothrow(size, plain_align(size));
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, static_cast<std::size_t>(align));
}

void operator delete(void* block) noexcept { release(block, 0, 1); }
void operator delete[](void* block) noexcept { release(block, 0, 1); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block, 0, 1); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block, 0, 1); }
void operator delete(void* block, std::size_t size) noexcept { release(block, size, plain_align(size)); }
void operator delete[](void* block, std::size_t size) noexcept { release(block, size, plain_align(size)); }
void operator delete(void* block, std::align_val_t align) noexcept {
    release(block, 0, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align) noexcept {
    release(block, 0, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
    release(block, 0, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
    release(block, 0, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept {
    release(block, size, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::size_t size, std::align_val_t align) noexcept {
    release(block, size, static_cast<std::size_t>(align));
}

#endif  // !VARN_SANITIZER_BUILD
