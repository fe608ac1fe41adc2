// The STM32 parts the virtual board can be, by the product ID that the
// bootloader's Get ID answers: what the board models of each. The board's
// own part is the default: its bootloader answers at 0x41, which AN2606
// gives to STM32F09x and STM32F030xC (product ID 0x442) only.
//
// Sources (ST's public documents; docs/chips.md has them row by row):
// - bootloader address: AN2606, each part's bootloader configuration
//   ("Slave 7-bit address"): 0x41 for STM32F09x and STM32F030xC, 0x3B for
//   STM32F070xB/F071/F072, 0x3E for STM32F04x and STM32F070x6;
// - SRAM and flash sizes: the datasheets (STM32F091xB: 32 KiB SRAM and
//   128 KiB of flash; STM32F071x8/F072x8: 16 KiB and 64 KiB; STM32F042x6 and
//   STM32F070x6: 6 KiB and 32 KiB);
// - flash pages and the flash size data register: RM0091 (STM32F0x1/x2/x8)
//   and RM0360 (STM32F030/F070): 2 KiB pages on STM32F07x and STM32F09x and
//   on STM32F030xC, 1 KiB on STM32F03x/F04x/F05x; the register at 0x1ffff7cc;
// - the empty check: AN2606's bootloader activation patterns 6, 11, 13 and
//   16, ST's knowledge-base article "Empty check mechanism on STM32" (in the
//   F0 series STM32F04x, STM32F070x6, STM32F09x) and RM0360 ("On
//   STM32F070x6 and STM32F030xC devices only, internal empty check flag is
//   implemented"). At power-on reset (option byte loading) such a part
//   latches whether the first word of flash is erased, and with BOOT0 low
//   boots the system bootloader while that flag is set; a system reset boots
//   by the flag as it was latched. A part without it boots flash whatever it
//   holds.
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

struct Part {
  uint16_t product_id;
  const char* name;
  uint8_t bootloader_address;    // 7-bit I2C address of its system bootloader
  uint32_t sram_size;            // SRAM at 0x20000000, where the initial stack pointer points
  uint32_t page_size;            // flash erase page
  uint32_t flash_size;           // a new board's flash: one of the sizes the part comes with
  uint32_t flash_size_register;  // in system memory, read out by Read Memory
  bool empty_check;
};

// The board's own part (0x442) as the STM32F091xB: 128 KiB of flash, the
// smaller of the ID's two sizes (STM32F091xC and STM32F030xC have 256 KiB);
// all else of the ID is the same on both. It is the flash the flasher holds
// an image to when a chip of the ID does not tell its own, and every board
// of the tests keeps and reads half as much (whole-flash reads; the fault
// sweeps with the empty check take about 5 % less processor time than with
// 256 KiB). A test that needs a chip whose register tells more than the
// ID's smallest makes its board with 256 KiB.
inline constexpr Part kStm32F09x{0x442, "STM32F091xB", 0x41, 32 * 1024, 2048, 128 * 1024,
                                 0x1FFFF7CC, true};
inline constexpr Part kStm32F07x{0x448, "STM32F070xB/F071xx/F072xx", 0x3B, 16 * 1024, 2048,
                                 64 * 1024, 0x1FFFF7CC, false};
inline constexpr Part kStm32F04x{0x445, "STM32F04x/F070x6", 0x3E, 6 * 1024, 1024, 32 * 1024,
                                 0x1FFFF7CC, true};

inline constexpr const Part& kBoardsPart = kStm32F09x;

inline constexpr std::array<Part, 3> kParts{kStm32F09x, kStm32F07x, kStm32F04x};

// The part with `product_id`; null for one the board does not know.
inline const Part* FindPart(uint16_t product_id) {
  for (const Part& part : kParts) {
    if (part.product_id == product_id) return &part;
  }
  return nullptr;
}

}  // namespace vboard
