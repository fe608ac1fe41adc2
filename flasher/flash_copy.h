// The board's flash read whole into one buffer, to be saved: --read, and
// --backup of the pages an update will erase.
#pragma once

#include <cstdint>
#include <span>

// Reads `length` bytes of flash from the flash base (at most 1 MiB), one
// Read Memory of 256 bytes per block as the plan reads blocks back, into
// the module's buffer. Returns 0 with the bytes in `flash`, or
// kExitReadingBack when a read failed (after its "error reading" line).
int ReadFlashCopy(uint32_t length, std::span<const uint8_t>* flash);
