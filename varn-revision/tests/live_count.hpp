#pragma once
// Counts the steps of a fan-out that are under way, and the most that ever
// were at once, from the steps themselves.
#include <atomic>
#include <cstddef>

struct LiveCount {
    std::atomic<size_t> started{0}, live{0}, max_live{0}, ended{0};

    void enter() {
        started.fetch_add(1);
        const size_t now = live.fetch_add(1) + 1;
        size_t seen = max_live.load();
        while (now > seen && !max_live.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { live.fetch_sub(1); }

    // Marks a step's end however it ends (returned, failed or cancelled).
    struct Ended {
        LiveCount* count;
        ~Ended() { count->ended.fetch_add(1); }
    };
};
