// What the flasher does with the bootloader once Get has succeeded: erase
// the pages the image needs, write it block by block from the last to the
// first, verify every block, start the new firmware. Also a self-contained
// programming routine and a flash dump that the update run does not use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr int32_t kErasePageSize = 2048;
inline constexpr int32_t kBlockSize = 256;
inline constexpr int kEraseBatchPages = 40;
inline constexpr int kPageListEntries = 256;
inline constexpr uint32_t kPauseBeforeGoUs = 10000;

// Erase pages the image covers: size / 2048, plus one for a partial page.
int ErasePageCount(int32_t image_size);

// Blocks the image covers: size / 256, plus one for a partial block.
int BlockCount(int32_t image_size);

// Block k of the image: its bytes, 0xff past the image's end.
void ImageBlock(std::span<const uint8_t> image, int block, std::array<uint8_t, kBlockSize>& data);

// The programming plan, with the image as the run read it. Page 0 is erased
// alone and first, block 0 is written last: until the very end the board
// holds no image that could boot half-written. Returns 0 when the new
// firmware was started (Go acknowledged), or the exit code of the step that
// failed (-4, -5, -7 to -10).
int RunProgrammingPlan(std::span<const uint8_t> image);

// Opens the image file itself and programs it, erasing everything after
// page 0 in as few Extended Erase commands as the 256-entry page list
// allows (one for images of up to 257 pages). An erase failure is reported
// and the blocks are still tried. Returns 0, or -1 (an image file that
// cannot be opened or cannot boot, refused as LoadImageFile refuses it),
// -4 (the image could not be read whole; before any erase), -5 (write),
// -6 (read back), -7 (verify), -8 (Go).
int ProgramFlash(const char* image_path);

// Reads flash from `address` into `into` (a whole number of blocks), one
// Read Memory of 256 bytes per block from the first to the last, each
// printing its "mem data read" line as the plan's read-back does. Returns
// 0, or the failing Read Memory's code after "error reading %d %d" with the
// block's number (counted from the flash base, as the plan counts blocks).
// Advances the progress of the step its caller began (the blocks read).
int ReadFlashBlocks(uint32_t address, std::span<uint8_t> into);

// Prints the first 768 bytes of flash, 16 bytes per read. Returns the number
// of reads that failed.
int ReadFlash();
