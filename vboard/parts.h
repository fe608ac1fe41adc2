// The STM32 parts the virtual board can be, by the product ID that the
// bootloader's Get ID answers: what the board models of each.
//
// Sources (ST's public documents):
// - SRAM: the datasheets (STM32F070xB and STM32F071/F072: 16 KiB; STM32F091:
//   32 KiB; STM32F042 and STM32F070x6: 6 KiB).
// - Flash pages and the flash size data register: RM0091 (STM32F0x1/x2/x8)
//   and RM0360 (STM32F030/F070): 2 KiB pages on STM32F07x and STM32F09x,
//   1 KiB on STM32F03x/F04x/F05x; the register at 0x1ffff7cc.
// - The empty check: AN2606's bootloader activation patterns 6, 11, 13 and
//   16, and ST's knowledge-base article "Empty check mechanism on STM32",
//   which lists in the F0 series STM32F04x, STM32F070x6 and STM32F09x. At
//   power-on reset (option byte loading) such a part latches whether the
//   first word of flash is erased, and with BOOT0 low boots the system
//   bootloader while that flag is set; a system reset boots by the flag as
//   it was latched. A part without it boots flash whatever it holds.
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

struct Part {
  uint16_t product_id;
  const char* name;
  uint32_t sram_size;            // SRAM at 0x20000000, where the initial stack pointer points
  uint32_t page_size;            // flash erase page
  uint32_t flash_size;           // a new board's flash: the smallest the part comes with
  uint32_t flash_size_register;  // in system memory, read out by Read Memory
  bool empty_check;
};

// The board's own part. (STM32F030xC shares product ID 0x442 with
// STM32F09x, but its bootloader has no I2C.)
inline constexpr Part kStm32F07x{0x448, "STM32F070xB/F071xx/F072xx", 16 * 1024, 2048,
                                 64 * 1024, 0x1FFFF7CC, false};
inline constexpr Part kStm32F09x{0x442, "STM32F09x", 32 * 1024, 2048, 128 * 1024, 0x1FFFF7CC,
                                 true};
inline constexpr Part kStm32F04x{0x445, "STM32F04x/F070x6", 6 * 1024, 1024, 32 * 1024,
                                 0x1FFFF7CC, true};

inline constexpr std::array<Part, 3> kParts{kStm32F07x, kStm32F09x, kStm32F04x};

// The part with `product_id`; null for one the board does not know.
inline const Part* FindPart(uint16_t product_id) {
  for (const Part& part : kParts) {
    if (part.product_id == product_id) return &part;
  }
  return nullptr;
}

}  // namespace vboard
