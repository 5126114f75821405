#pragma once
// Randomness from the operating system's source (getrandom): for identifiers
// that must not repeat across processes or be guessed. A failing source is a
// broken platform, so it stops the process.
#include <cstdint>
#include <span>
#include <string>

namespace varn_base {

// Fills `out` from the OS random source; an interrupted call is retried.
void os_random_bytes(std::span<uint8_t> out);

// A version 4 UUID (variant bits 10) from 16 bytes of the OS random source,
// hyphenated: 36 lower-case hex characters.
std::string random_uuid_v4();

}  // namespace varn_base
