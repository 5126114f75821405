#pragma once
// Cycle detection for a walk along stored links (parent chains, sibling
// chains) that damage can make circular: Brent's check, constant memory and
// at most about twice the steps of the loop before it answers.
#include <cstdint>
#include <optional>

namespace varn_base {

// The state is plain data: `saved` is the position compared against,
// `steps` the steps since it was saved, `power` the steps before the next
// save (doubling, saturating at 0xFFFFFFFF).
template <class T>
struct LoopCheck {
    // Called with every position the walk reaches, in order: true when `at`
    // was reached before, i.e. the walk runs in a circle and must end.
    bool revisits(const T& at) {
        if (saved == at) return true;
        if (steps == power) {
            saved = at;
            power = power >= 0x80000000u ? 0xFFFFFFFFu : power * 2;
            steps = 0;
        }
        ++steps;
        return false;
    }

    std::optional<T> saved;
    uint32_t steps = 0;
    uint32_t power = 1;
};

}  // namespace varn_base
