#pragma once
// The process's memory allocation.
//
// Every global operator new/delete form forwards to the four entry points
// below (see varn-base/global/global_new.cpp, linked into every executable).
// They forward to one backend, chosen once at the first allocation from the
// environment variable VARN_ALLOCATOR:
//   - contains "system":   the C runtime heap (glibc malloc);
//   - otherwise:           mimalloc, a thread-caching allocator;
//   - contains "tracking": additionally, every allocation and release is
//                          recorded into "allocations.dmp" in the current
//                          directory (96-byte records, written by a
//                          background thread).
// Matching is by substring with case counting; both words may be combined.
//
// Beside them is the engine heap, a separate allocator object from which the
// chunked vectors (GrowVec) take their chunks.
//
// A failed allocation returns null to the caller; nothing here handles it.
// All state is trivially destructible, so allocation and release keep working
// during and after static destruction.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn_base::allocator {

// A request: `align` is a power of two.
struct Layout {
    std::size_t size;
    std::size_t align;
};

// The four operations every backend and the engine heap offer, in this order.
struct Operations {
    void* (*alloc)(void* self, Layout layout) noexcept;
    void (*dealloc)(void* self, void* block, Layout layout) noexcept;
    void* (*alloc_zeroed)(void* self, Layout layout) noexcept;
    // Null on failure, with the old block untouched.
    void* (*realloc)(void* self, void* block, Layout layout, std::size_t new_size) noexcept;
};

// An allocator object together with its operations table.
struct Allocator {
    void* object;
    const Operations* ops;

    void* alloc(Layout layout) const noexcept { return ops->alloc(object, layout); }
    void dealloc(void* block, Layout layout) const noexcept { ops->dealloc(object, block, layout); }
    void* alloc_zeroed(Layout layout) const noexcept { return ops->alloc_zeroed(object, layout); }
    void* realloc(void* block, Layout layout, std::size_t new_size) const noexcept {
        return ops->realloc(object, block, layout, new_size);
    }
};

// The global entry points.
void* alloc(std::size_t size, std::size_t align) noexcept;
void dealloc(void* block, std::size_t size, std::size_t align) noexcept;
void* realloc(void* block, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept;
void* alloc_zeroed(std::size_t size, std::size_t align) noexcept;

// The engine heap, chosen once at its first use: the system backend when
// VARN_ALLOCATOR contains "system", otherwise a heap of its own over mimalloc
// whose blocks are recorded when tracking is on. Free each block through the
// same heap with the same layout.
Allocator heap() noexcept;

enum class BackendKind : std::uint8_t { Default, System };

std::string_view backend_name(BackendKind kind) noexcept;  // "default", "system"

struct Selection {
    BackendKind backend = BackendKind::Default;
    bool tracking = false;
    friend bool operator==(const Selection&, const Selection&) = default;
};

// What a VARN_ALLOCATOR value asks for; null stands for an unset variable.
// Pure: reads nothing else.
Selection selection_from(const char* value) noexcept;

// The process's choice, made now if no allocation has made it yet. Sanitizer
// builds always run on the system backend (the sanitizer's own heap), whatever
// the variable says; tracking is honoured there too.
Selection selection() noexcept;

// True when the engine heap is the system backend (its blocks go unrecorded).
bool heap_is_system() noexcept;

// One backend directly, bypassing the choice and tracking. For measuring the
// backends against each other; engine code uses the entry points or heap().
// In sanitizer builds the default backend is the system backend.
Allocator backend(BackendKind kind) noexcept;

}  // namespace varn_base::allocator
