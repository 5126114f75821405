// Reports what its process's allocator chose from the environment, after a
// fixed sequence of allocations whose records the tests look for in
// "allocations.dmp". Output: one "key=value" line each, addresses in decimal.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "alloc_tracker.hpp"
#include "varn_base/allocator.hpp"

#if !defined(VARN_SANITIZER_BUILD)
#include <mimalloc.h>
#endif

namespace va = varn_base::allocator;

// Constructed before anything else in this program, so destroyed after the
// rest: allocation and release must still work then, tracked or not. A fault
// shows as a crash, i.e. a non-zero exit status.
struct LateUser {
    ~LateUser() {
        auto* s = new std::string(300, 'x');
        delete s;
        const va::Allocator heap = va::heap();
        void* h = heap.alloc_zeroed(va::Layout{640, 1});
        heap.dealloc(h, va::Layout{640, 1});
        void* r = va::realloc(va::alloc(8, 8), 8, 8, 4000);
        va::dealloc(r, 4000, 8);
    }
};
[[gnu::init_priority(101)]] LateUser late_user;

static unsigned long long addr(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)); }

int main() {
    const va::Selection sel = va::selection();

    // A plain new: its record proves that operator new reaches the entry
    // points. Printed before release, so it is not optimised away.
    void* n24 = ::operator new(24);
    std::printf("new24=%llu\n", addr(n24));
#if !defined(VARN_SANITIZER_BUILD)
    std::printf("new_in_mimalloc=%d\n", mi_is_in_heap_region(n24) ? 1 : 0);
#endif
    ::operator delete(n24, 24);

    // Two markers around the release of a null block.
    void* a = va::alloc(1111, 8);
    va::dealloc(nullptr, 0, 8);
    void* b = va::alloc(2222, 8);
    std::printf("marker_a=%llu\nmarker_b=%llu\n", addr(a), addr(b));
    va::dealloc(a, 1111, 8);
    va::dealloc(b, 2222, 8);

    void* r_old = va::alloc(16, 8);
    void* r_new = va::realloc(r_old, 16, 8, 64);
    std::printf("realloc_old=%llu\nrealloc_new=%llu\n", addr(r_old), addr(r_new));
    va::dealloc(r_new, 64, 8);

    const va::Allocator heap = va::heap();
    void* h = heap.alloc_zeroed(va::Layout{3333, 8});
    std::printf("heap_block=%llu\n", addr(h));
    heap.dealloc(h, va::Layout{3333, 8});

    bool drained = true;
    if (auto* t = varn_base::allocator::detail::process_tracker_if_created())
        drained = t->wait_written(std::chrono::seconds(20));

    std::printf("backend=%s\ntracking=%d\nheap=%s\ndrained=%d\n", va::backend_name(sel.backend).data(),
                sel.tracking ? 1 : 0, va::heap_is_system() ? "system" : "engine", drained ? 1 : 0);
    return 0;
}
