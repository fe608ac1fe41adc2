// Comparing the board's flash with an image, block by block, each block
// read once: --verify, and --if-different before it decides to update.
#pragma once

#include <cstdint>
#include <span>

// Where flash and image first differ; address -1 when they do not.
struct FlashDifference {
  int64_t address = -1;
  int flash_byte = -1;
  int image_byte = -1;
};

// Reads the blocks the image covers (256 bytes each, the last one padded
// with 0xff as the update pads it) into the run's flash buffer and compares
// them with the image. Returns 0 with `difference` filled and the blocks
// read in `flash` (for the next step to take instead of the bus), or
// kExitReadingBack when a read failed (after its "error reading" line).
int CompareFlashWithImage(std::span<const uint8_t> image, FlashDifference* difference,
                          std::span<const uint8_t>* flash);

// Prints what the comparison found: "flash holds the image", or the first
// differing address and both bytes.
void PrintComparison(const FlashDifference& difference);
