// The board's flash as this run has read it, in the run's one flash buffer:
// compared with an image (--verify, --if-different), saved (--read,
// --backup of the pages an update will erase). What one step read, the next
// takes from here instead of the bus.
#pragma once

#include <cstdint>
#include <span>

#include "progress.h"

// Reads `length` bytes of flash from the flash base (at most 1 MiB), one
// Read Memory of 256 bytes per block as the plan reads blocks back, into the
// run's flash buffer, under the progress step `progress_step`. The whole
// blocks of `held`, a copy that an earlier call of this run returned, are
// there already and are not read again. Returns 0 with the bytes in
// `flash`, or kExitReadingBack when a read failed (after its "error reading"
// line).
int ReadFlashCopy(uint32_t length, std::span<const uint8_t>* flash,
                  std::span<const uint8_t> held = {},
                  const char* progress_step = kProgressReading);
