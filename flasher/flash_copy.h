// The board's flash saved to a file: --read, and --backup of the pages an
// update will erase. The file appears complete or not at all, mode 0600.
#pragma once

#include <cstdint>

// The outcome of SaveFlash.
inline constexpr int kFlashSaved = 0;
inline constexpr int kFlashReadFailed = -1;   // a Read Memory failed (after its "error reading" line)
inline constexpr int kFlashSaveFailed = -2;   // the file could not be written (errno in *save_error)

// Reads `length` bytes of flash from the flash base (at most 1 MiB), one
// Read Memory of 256 bytes per block as the plan reads blocks back, then
// writes them to `path`.
int SaveFlash(uint32_t length, const char* path, int* save_error);
