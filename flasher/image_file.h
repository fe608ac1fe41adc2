// The raw firmware image named on the command line.
#pragma once

#include <cstdint>
#include <span>

#include "chip.h"
#include "chip_table.h"

// The image of a run that names none, in the working directory.
inline constexpr const char* kDefaultImagePath = "Brimvex.elf.binary";

// What a raw image must be to boot on the board's Cortex-M from the flash
// base: its first two words are the vector table's initial stack pointer and
// reset vector (little-endian), as the core loads them at reset.
inline constexpr int32_t kBootVectorsSize = 8;  // the initial SP and the reset vector

// The initial stack pointer lies in RAM: the top of a full-descending stack,
// word-aligned, above the start of the region and at most at its end. SRAM
// starts at 0x20000000; 1 MiB is the SRAM bit-band region of Cortex-M3/M4,
// more than the STM32 families with 2 KiB flash pages have (a few hundred
// KiB at most).
// Core-coupled RAM (CCM RAM of STM32F3/F4/G4, SRAM2 of STM32L4) starts at
// 0x10000000 and holds at most 64 KiB.
inline constexpr uint32_t kSramStart = 0x20000000;
inline constexpr uint32_t kSramMaxSize = 1024 * 1024;
inline constexpr uint32_t kCcmRamStart = 0x10000000;
inline constexpr uint32_t kCcmRamMaxSize = 64 * 1024;

// At most 512 erase pages of 2048 bytes (1 MiB): the largest flash of an
// STM32 with 2 KiB pages (STM32F1 XL-density, STM32L4). Far below what
// 16-bit page numbers name, so no page list can wrap.
inline constexpr int32_t kMaxImagePages = 512;

// How many of the image's first bytes the check looks at.
inline constexpr int32_t kImageHeadBytes = 16;

// Why an image of `size` bytes that begins with `head` (its first
// kImageHeadBytes bytes, or all of a shorter image) cannot be a raw Cortex-M
// image for the flash base, as the owner should read it; nullptr when it
// can. Refused: fewer than the vector table's 8 bytes; a container or text
// (ELF, Intel HEX, Motorola S-record, text such as an HTML page), named so
// that the owner knows what to do; more than kMaxImagePages pages; a first
// word that is no initial stack pointer in RAM; a reset vector that is not a
// Thumb (odd) address inside the image as it lies in flash (or in flash's
// alias at address 0). No vector table that passes can be taken for a
// container or text: their first bytes (0x7f, ':', 'S') make an unaligned
// stack pointer, and text has no byte 0x08 or 0x00, the reset vector's top.
const char* WhyImageCannotBoot(std::span<const uint8_t> head, int32_t size);

// Whether `stack_pointer` is the top of a full-descending stack in the RAM
// of `part` (its SRAM, or CCM RAM where it has some); with no part, in any
// RAM an STM32 with 2 KiB pages may have (the general check).
bool IsStackTopFor(uint32_t stack_pointer, const StmPart* part);

// The largest image accepted, and the size of the buffer that holds it.
inline constexpr int32_t kMaxImageSize = kMaxImagePages * 2048;

// Why the reset handler of an image that passed WhyImageCannotBoot cannot
// run, as the owner should read it; nullptr when it can: its first halfword
// lies past the image's end, or is erased (0xffff, which the core cannot
// execute).
const char* WhyResetHandlerCannotRun(std::span<const uint8_t> image);

// Reads the image named `path` once, whole, into the module's buffer, and
// checks it; the run checks, writes and compares exactly these bytes,
// whatever becomes of the file afterwards. The type is looked at before the
// file is opened for reading, so that no device is ever opened. Returns 0
// and the bytes in `image`, or:
//   kExitOpeningImage: cannot be opened, is no regular file, larger than
//     kMaxImageSize, or cannot boot; after "Unable to open input file!" and
//     "PATH: why";
//   kExitReadingImage: a read failed or the file changed while it was read;
//     after "Error reading input file!" and "PATH: why".
// The buffer holds one image: a second call replaces the first image.
int LoadImageFile(const char* path, std::span<const uint8_t>* image);

// Why the image cannot start on the chip that the run met (`chip.part` is
// known), as the owner should read it; nullptr when it can. Refused: a part
// whose flash erases in pages of another size than the update's 2048 bytes;
// an image larger than `chip.flash_size` (the register's figure, the one
// --size gives, or the smallest of the parts sharing the ID); an initial
// stack pointer outside the part's SRAM and CCM RAM (an image built for a
// neighbouring part).
const char* WhyImageDoesNotFitChip(std::span<const uint8_t> image, const ChipFacts& chip);

// Why `size` bytes from the flash base are more than the chip has, as the
// owner should read it ("70000 bytes, larger than this chip's flash (65536
// bytes, PART)"); nullptr when they fit, or when the chip did not tell its
// flash size (a part the table knows, its register read).
const char* WhyLargerThanChipFlash(int64_t size, const ChipFacts& chip);

// For the jobs that only read the image's extent (--verify): an image larger
// than the chip's flash as it told it, refused before anything is read, as
// CheckImageFitsChip refuses it. Returns 0 or kExitOpeningImage.
int CheckImageFitsChipFlash(const char* path, std::span<const uint8_t> image,
                            const ChipFacts& chip);

// The image against the chip that the run met, before anything is erased:
// refused with "Unable to open input file!" and "PATH: why" (as an image
// that cannot be opened is), returning kExitOpeningImage; 0 when it fits or
// when the chip did not say which part it is. An image refused only for the
// smallest flash of its part also gets a hint: how to give the chip's flash.
int CheckImageFitsChip(const char* path, std::span<const uint8_t> image, const ChipFacts& chip);
