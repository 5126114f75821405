#pragma once
// A small deterministic mutation driver for the pure decoders: seeded, a
// fixed number of iterations, run as an ordinary test (and under the
// sanitizers with the rest of the suite). Each iteration takes a seed input
// or an input the target accepted before, applies a few mutations (bit
// flips, random bytes, boundary values at aligned offsets, copied runs and,
// for variable-size inputs, cuts and extensions) and hands it to the target.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace varn_revision::testing {

class Mutator {
public:
    explicit Mutator(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }

    void mutate(std::vector<uint8_t>& bytes, bool fixed_size) {
        static constexpr uint32_t kBoundaries[] = {0,          1,          2,          3,          4,
                                                   43,         44,         255,        511,        512,
                                                   513,        1000,       1001,       4094,       4095,
                                                   0x8000,     0x10006,    0x400000,   1000000,    1000001,
                                                   0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0xD37A208E,
                                                   0x3C71BF05};
        const size_t rounds = 1 + below(8);
        for (size_t r = 0; r < rounds; ++r) {
            const size_t op = below(fixed_size ? 5 : 7);
            if (bytes.empty() && op < 5) {
                bytes.resize(1 + below(64));
                continue;
            }
            switch (op) {
                case 0:
                    bytes[below(bytes.size())] ^= static_cast<uint8_t>(1u << below(8));
                    break;
                case 1:
                    bytes[below(bytes.size())] = static_cast<uint8_t>(next());
                    break;
                case 2:
                case 3: {
                    if (bytes.size() < 4) break;
                    uint32_t v = kBoundaries[below(std::size(kBoundaries))];
                    size_t at = below(bytes.size() / 4) * 4;
                    const size_t width = op == 2 ? 4 : 2;
                    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
                    break;
                }
                case 4: {
                    size_t from = below(bytes.size()), to = below(bytes.size());
                    size_t n = std::min({below(128), bytes.size() - from, bytes.size() - to});
                    std::copy_n(bytes.begin() + from, n, bytes.begin() + to);
                    break;
                }
                case 5:
                    bytes.resize(below(bytes.size() + 1));
                    break;
                case 6:
                    bytes.resize(bytes.size() + below(64), static_cast<uint8_t>(next()));
                    break;
            }
        }
    }

private:
    uint64_t state_;
};

// The decoders are single-threaded: the thread sanitizer has nothing to find
// in them and slows big-image copies twentyfold, so its build runs a
// twentieth of the iterations (the address sanitizer build runs them all).
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kIterationDivisor = 20;
#else
inline constexpr size_t kIterationDivisor = 1;
#endif

// Runs `target` over `iterations` mutated inputs. The target returns whether
// it accepted the input; accepted inputs (up to 32) join the pool inputs are
// drawn from, so that mutations reach past the first checks.
inline void fuzz(uint64_t seed, size_t iterations, std::vector<std::vector<uint8_t>> seeds, bool fixed_size,
                 const std::function<bool(std::span<const uint8_t>)>& target) {
    Mutator m(seed);
    std::vector<std::vector<uint8_t>> pool = seeds;
    size_t replace = 0;
    for (auto& s : seeds) target(s);
    for (size_t i = 0; i < iterations / kIterationDivisor; ++i) {
        std::vector<uint8_t> input = pool[m.below(pool.size())];
        m.mutate(input, fixed_size);
        if (target(input)) {
            if (pool.size() < seeds.size() + 32)
                pool.push_back(std::move(input));
            else
                pool[seeds.size() + (replace++ % 32)] = std::move(input);
        }
    }
}

}  // namespace varn_revision::testing
