#include "chip_table.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t KiB = 1024;

// The flash size data register: RM0091 and RM0360 (STM32F0), RM0316 and
// RM0365 (STM32F3), RM0444 and RM0454 (STM32G0).
constexpr uint32_t kF0F3FlashSizeRegister = 0x1FFFF7CC;
constexpr uint32_t kG0FlashSizeRegister = 0x1FFF75E0;

// From ST's AN2606 (bootloader device-dependent parameters, the I2C
// bootloaders and their activation patterns), the parts' datasheets (SRAM
// and CCM RAM sizes) and reference manuals (page sizes). The empty check:
// AN2606's patterns that boot the bootloader from an empty flash, and ST's
// knowledge-base article "Empty check mechanism on STM32", which names
// STM32F04x, STM32F070x6 and STM32F09x in the F0 series; the STM32G0 has it
// as the EMPTY bit that option-byte loading sets (RM0444, FLASH_ACR).
// STM32F030xC shares 0x442 with STM32F09x without the check, so 0x442 is
// taken as having none.
constexpr std::array kParts{
    StmPart{0x445, "STM32F04x/F070x6", 6 * KiB, 0, 1024, kF0F3FlashSizeRegister, 32 * KiB, true},
    StmPart{0x448, "STM32F070xB/F071/F072", 16 * KiB, 0, 2048, kF0F3FlashSizeRegister, 128 * KiB,
            false},
    StmPart{0x442, "STM32F09x/F030xC", 32 * KiB, 0, 2048, kF0F3FlashSizeRegister, 256 * KiB,
            false},
    StmPart{0x439, "STM32F301/F302x6/x8/F318", 16 * KiB, 0, 2048, kF0F3FlashSizeRegister,
            64 * KiB, false},
    StmPart{0x438, "STM32F303x4/x6/x8/F328/F334", 12 * KiB, 4 * KiB, 2048, kF0F3FlashSizeRegister,
            64 * KiB, false},
    StmPart{0x446, "STM32F302xD/xE/F303xD/xE/F398", 64 * KiB, 16 * KiB, 2048,
            kF0F3FlashSizeRegister, 512 * KiB, false},
    StmPart{0x466, "STM32G030/G031/G041", 8 * KiB, 0, 2048, kG0FlashSizeRegister, 64 * KiB, true},
    StmPart{0x456, "STM32G050/G051/G061", 18 * KiB, 0, 2048, kG0FlashSizeRegister, 64 * KiB,
            true},
    StmPart{0x460, "STM32G070/G071/G081", 36 * KiB, 0, 2048, kG0FlashSizeRegister, 128 * KiB,
            true},
    StmPart{0x467, "STM32G0B0/G0B1/G0C1", 144 * KiB, 0, 2048, kG0FlashSizeRegister, 512 * KiB,
            true},
};

}  // namespace

const StmPart* FindStmPart(uint16_t product_id) {
  const auto* found = std::find_if(kParts.begin(), kParts.end(), [product_id](const StmPart& part) {
    return part.product_id == product_id;
  });
  return found != kParts.end() ? found : nullptr;
}
