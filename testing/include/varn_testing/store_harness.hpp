#pragma once
// Crash-test harness of the local stores: the failpoint switch read from an
// environment value, and the deterministic fragments that the store tool
// writes and the tests check.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varn_base/dirs.hpp"
#include "varn_base/hash.hpp"

namespace varn_testing {

// Reads VARN_STORE_FAILPOINT once through `env`: "name[:k]" stops the process
// with SIGKILL at the k-th hit (default 1) of the named point; "any:k" at the
// k-th hit of any point. Nothing is installed when the value is absent.
void install_failpoint_from(const varn_base::EnvLookup& env);

// The seed of one run of a crash test: VARN_CRASH_SEED through `env` when
// set (to repeat a failing run), otherwise a fresh random one. Printed
// either way, so a failure can be reproduced.
uint64_t crash_seed(const varn_base::EnvLookup& env);

// Makes named storage steps fail (a disk that reports errors) while in
// scope: `step` fails at its next `times` calls, every call when `times` is
// 0. One at a time per process.
class FailingStep {
public:
    explicit FailingStep(std::string step, uint64_t times = 0);
    ~FailingStep();
    FailingStep(const FailingStep&) = delete;
    FailingStep& operator=(const FailingStep&) = delete;
    // How often the step failed so far.
    uint64_t failures() const;
};

// Fragment `i` of a run with `seed`: its address (when `one_group`, every
// address falls into group 0, so that the group fans out quickly), partition
// and payload (64 to 4159 bytes).
struct ToolFragment {
    varn_base::Address address;
    std::array<uint8_t, 16> partition{};
    std::vector<uint8_t> payload;
};
ToolFragment tool_fragment(uint64_t seed, uint64_t i, bool one_group);

// Key `i` of the mutable store runs (every key in group 0, so that the group
// fans out) and its value in round `round` (never all zero; names the key).
std::array<uint8_t, 32> tool_mutable_key(uint64_t i);
std::array<uint8_t, 32> tool_mutable_value(uint64_t round, uint64_t i);

// The acknowledged count of a run: the last number in the ack file (0 when
// the file is missing or empty).
uint64_t read_ack(const std::filesystem::path& ack_file);

}  // namespace varn_testing
