#include "varn_base/allocator.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "alloc_tracker.hpp"

#if !defined(VARN_SANITIZER_BUILD)
#include <mimalloc.h>
#endif

namespace varn_base::allocator {
namespace {

// --- System backend: the C runtime heap -------------------------------------
//
// glibc's malloc hands out blocks aligned to 16 bytes. Larger alignments
// over-allocate by the alignment, return the first aligned address past the
// heap block's start, and keep that start in the 8 bytes just below it.

constexpr std::size_t kHeapAlign = 16;

bool over_aligned(std::size_t align) noexcept { return align > kHeapAlign; }

void* sys_alloc_over_aligned(Layout layout, bool zeroed) noexcept {
    if (!std::has_single_bit(layout.align)) return nullptr;
    std::size_t total = 0;
    // A request near the top of the address space must fail, not wrap into
    // a small block.
    if (__builtin_add_overflow(layout.size, layout.align, &total)) return nullptr;
    void* raw = zeroed ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + layout.align) & ~static_cast<std::uintptr_t>(layout.align - 1);
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<void*>(aligned);
}

void* heap_start_of(void* block) noexcept {
    void* raw;
    std::memcpy(&raw, static_cast<unsigned char*>(block) - sizeof(void*), sizeof(void*));
    return raw;
}

void* sys_alloc(void*, Layout layout) noexcept {
    if (over_aligned(layout.align)) return sys_alloc_over_aligned(layout, false);
    return std::malloc(layout.size);
}

void* sys_alloc_zeroed(void*, Layout layout) noexcept {
    if (over_aligned(layout.align)) return sys_alloc_over_aligned(layout, true);
    return std::calloc(1, layout.size);
}

void sys_dealloc(void*, void* block, Layout layout) noexcept {
    if (block == nullptr) return;
    std::free(over_aligned(layout.align) ? heap_start_of(block) : block);
}

void* sys_realloc(void* self, void* block, Layout layout, std::size_t new_size) noexcept {
    if (block == nullptr) return sys_alloc(self, Layout{new_size, layout.align});
    if (!over_aligned(layout.align)) {
        // glibc's realloc frees the block for a size of 0 and returns null,
        // which a caller would take for a failure with the block still alive.
        return std::realloc(block, std::max<std::size_t>(new_size, 1));
    }
    void* fresh = sys_alloc_over_aligned(Layout{new_size, layout.align}, false);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, block, std::min(layout.size, new_size));
    sys_dealloc(self, block, layout);
    return fresh;
}

constexpr Operations kSystemOps{sys_alloc, sys_dealloc, sys_alloc_zeroed, sys_realloc};

// --- Default backend: mimalloc ----------------------------------------------

#if !defined(VARN_SANITIZER_BUILD)
void* mi_backend_alloc(void*, Layout layout) noexcept { return mi_malloc_aligned(layout.size, layout.align); }
void mi_backend_dealloc(void*, void* block, Layout) noexcept { mi_free(block); }
void* mi_backend_alloc_zeroed(void*, Layout layout) noexcept { return mi_zalloc_aligned(layout.size, layout.align); }
void* mi_backend_realloc(void*, void* block, Layout layout, std::size_t new_size) noexcept {
    return mi_realloc_aligned(block, new_size, layout.align);
}
constexpr Operations kDefaultOps{mi_backend_alloc, mi_backend_dealloc, mi_backend_alloc_zeroed, mi_backend_realloc};
#else
// Sanitizer builds keep every block on the sanitizer's own heap.
constexpr const Operations& kDefaultOps = kSystemOps;
#endif

const Operations& ops_of(BackendKind kind) noexcept { return kind == BackendKind::System ? kSystemOps : kDefaultOps; }

Selection effective(Selection s) noexcept {
#if defined(VARN_SANITIZER_BUILD)
    s.backend = BackendKind::System;
#endif
    return s;
}

// --- The global choice --------------------------------------------------------
//
// Plain trivially destructible globals, constant-initialised: usable before
// any constructor and after every destructor has run.

enum : std::uint8_t { kUnchosen = 0, kChoosing = 1, kChosen = 2 };

constinit std::atomic<std::uint8_t> g_state{kUnchosen};
// A copy of the chosen table: one load less per call than a pointer to it.
constinit Operations g_ops{};
constinit Selection g_selection{};
// Written only while choosing, read without a lock afterwards.
constinit bool g_tracking = false;

// Waits for a choice being made on another thread. The choosing thread never
// allocates, so it cannot end up waiting for itself.
void wait_chosen(const std::atomic<std::uint8_t>& state) noexcept {
    while (state.load(std::memory_order_acquire) != kChosen) sched_yield();
}

[[gnu::noinline]] void choose_backend() noexcept {
    std::uint8_t expected = kUnchosen;
    if (!g_state.compare_exchange_strong(expected, kChoosing, std::memory_order_acq_rel)) {
        wait_chosen(g_state);
        return;
    }
    // getenv takes no memory from anywhere.
    const Selection s = effective(selection_from(std::getenv("VARN_ALLOCATOR")));
    g_selection = s;
    g_tracking = s.tracking;
    g_ops = ops_of(s.backend);
    g_state.store(kChosen, std::memory_order_release);
}

inline const Operations& chosen() noexcept {
    if (g_state.load(std::memory_order_acquire) != kChosen) [[unlikely]]
        choose_backend();
    return g_ops;
}

inline detail::Tracker* tracker() noexcept { return detail::process_tracker(); }

// --- The engine heap ----------------------------------------------------------
//
// Either the system backend (unrecorded) or the heap below: the default
// backend's blocks, recorded like those of the entry points. A first-class
// mimalloc heap would serve only its creating thread, and chunks are taken
// from any thread, so this heap is mimalloc's thread-safe global interface;
// it needs no lock of its own.

void* heap_alloc(void*, Layout layout) noexcept {
    void* block = kDefaultOps.alloc(nullptr, layout);
    if (block != nullptr && g_tracking)
        if (auto* t = tracker()) t->record_alloc(block, layout.size);
    return block;
}

void* heap_alloc_zeroed(void*, Layout layout) noexcept {
    void* block = kDefaultOps.alloc_zeroed(nullptr, layout);
    if (block != nullptr && g_tracking)
        if (auto* t = tracker()) t->record_alloc(block, layout.size);
    return block;
}

void heap_dealloc(void*, void* block, Layout layout) noexcept {
    if (block == nullptr) return;
    if (g_tracking)
        if (auto* t = tracker()) t->record_release(block);
    kDefaultOps.dealloc(nullptr, block, layout);
}

void* heap_realloc(void*, void* block, Layout layout, std::size_t new_size) noexcept {
    void* fresh = kDefaultOps.realloc(nullptr, block, layout, new_size);
    if (g_tracking)
        if (auto* t = tracker()) t->record_realloc(block, fresh, new_size);
    return fresh;
}

constexpr Operations kEngineHeapOps{heap_alloc, heap_dealloc, heap_alloc_zeroed, heap_realloc};

constinit std::atomic<std::uint8_t> g_heap_state{kUnchosen};
constinit const Operations* g_heap_ops = nullptr;

[[gnu::noinline]] void choose_heap() noexcept {
    chosen();  // the tracking flag comes with the backend choice
    std::uint8_t expected = kUnchosen;
    if (!g_heap_state.compare_exchange_strong(expected, kChoosing, std::memory_order_acq_rel)) {
        wait_chosen(g_heap_state);
        return;
    }
    const bool system = selection_from(std::getenv("VARN_ALLOCATOR")).backend == BackendKind::System;
    g_heap_ops = system ? &kSystemOps : &kEngineHeapOps;
    g_heap_state.store(kChosen, std::memory_order_release);
}

}  // namespace

std::string_view backend_name(BackendKind kind) noexcept { return kind == BackendKind::System ? "system" : "default"; }

Selection selection_from(const char* value) noexcept {
    Selection s;
    if (value == nullptr) return s;
    const std::string_view v(value);
    s.tracking = v.find("tracking") != std::string_view::npos;
    if (v.find("system") != std::string_view::npos) s.backend = BackendKind::System;
    return s;
}

Selection selection() noexcept {
    chosen();
    return g_selection;
}

Allocator backend(BackendKind kind) noexcept { return Allocator{nullptr, &ops_of(kind)}; }

// With tracking off, each entry point ends in a tail call of the backend.

void* alloc(std::size_t size, std::size_t align) noexcept {
    const Operations& ops = chosen();
    if (!g_tracking) [[likely]]
        return ops.alloc(nullptr, Layout{size, align});
    void* block = ops.alloc(nullptr, Layout{size, align});
    if (block != nullptr)
        if (auto* t = tracker()) t->record_alloc(block, size);
    return block;
}

void* alloc_zeroed(std::size_t size, std::size_t align) noexcept {
    const Operations& ops = chosen();
    if (!g_tracking) [[likely]]
        return ops.alloc_zeroed(nullptr, Layout{size, align});
    void* block = ops.alloc_zeroed(nullptr, Layout{size, align});
    if (block != nullptr)
        if (auto* t = tracker()) t->record_alloc(block, size);
    return block;
}

void dealloc(void* block, std::size_t size, std::size_t align) noexcept {
    const Operations& ops = chosen();
    // Queued before the memory can be handed out again.
    if (g_tracking && block != nullptr) [[unlikely]]
        if (auto* t = tracker()) t->record_release(block);
    return ops.dealloc(nullptr, block, Layout{size, align});
}

void* realloc(void* block, std::size_t old_size, std::size_t align, std::size_t new_size) noexcept {
    const Operations& ops = chosen();
    if (!g_tracking) [[likely]]
        return ops.realloc(nullptr, block, Layout{old_size, align}, new_size);
    void* fresh = ops.realloc(nullptr, block, Layout{old_size, align}, new_size);
    // A failed reallocation still records the release of the old block.
    if (auto* t = tracker()) t->record_realloc(block, fresh, new_size);
    return fresh;
}

Allocator heap() noexcept {
    if (g_heap_state.load(std::memory_order_acquire) != kChosen) [[unlikely]]
        choose_heap();
    return Allocator{nullptr, g_heap_ops};
}

bool heap_is_system() noexcept { return heap().ops == &kSystemOps; }

}  // namespace varn_base::allocator
