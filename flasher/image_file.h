// The raw firmware image named on the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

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

// Opens the image for reading ("rb") and measures it. Refuses, before any
// byte goes to the board, what cannot be an image: a path that cannot be
// opened, one that is not a regular file (a directory, a FIFO, a device), a
// size that cannot be taken or that does not fit a signed 32-bit count, and
// an image that cannot boot (WhyImageCannotBoot). On refusal prints "Unable
// to open input file!" and a line "PATH: why", and returns nullptr. On
// success the stream is at the start of the file.
std::FILE* OpenImageFile(const char* path, int32_t* size);

// Closes the image. It was only read: a failure to close it loses nothing.
void CloseImageFile(std::FILE* image);
