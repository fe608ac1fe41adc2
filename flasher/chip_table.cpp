#include "chip_table.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t KiB = 1024;

// The flash size data register (device electronic signature): RM0091 and
// RM0360 (STM32F0), RM0316, RM0364, RM0365 and RM0366 (STM32F3), RM0444 and
// RM0454 (STM32G0).
constexpr uint32_t kF0F3FlashSizeRegister = 0x1FFFF7CC;
constexpr uint32_t kG0FlashSizeRegister = 0x1FFF75E0;

// Where ST's documents give no I2C address for a part's bootloader.
constexpr uint8_t kNoAddress = 0;

// Sources, for every row (docs/chips.md has the same table for a reader):
// - bootloader address: AN2606, the part's bootloader configuration
//   ("Slave 7-bit address") and the device-dependent bootloader parameters;
// - SRAM, CCM RAM and flash sizes: the parts' datasheets (features and
//   ordering information: flash code 4 = 16 KiB, 6 = 32, 8 = 64, B = 128,
//   C = 256, D = 384, E = 512);
// - erase page: the reference manual's flash memory organization;
// - empty check: AN2606's bootloader activation patterns 6, 11, 13 and 16,
//   ST's knowledge-base article "Empty check mechanism on STM32", RM0091 and
//   RM0360 (boot configuration: "On STM32F070x6 and STM32F030xC devices only,
//   internal empty check flag is implemented"), RM0444 (FLASH_ACR EMPTY).
constexpr std::array kParts{
    // STM32F042x4/x6, STM32F070x6 (RM0091, RM0360): 6 KiB SRAM, 16 to 32
    // KiB of flash in 1 KiB pages; bootloader at 0x3E; empty check (F04x,
    // F070x6).
    StmPart{0x445, "STM32F04x/F070x6", 0x3E, 6 * KiB, 0, 1024, kF0F3FlashSizeRegister, 16 * KiB,
            "STM32F042x4", 32 * KiB, true},
    // STM32F070xB, STM32F071x8/xB, STM32F072x8/xB (RM0360, RM0091): 16 KiB
    // SRAM, 64 to 128 KiB of flash in 2 KiB pages; bootloader at 0x3B; no
    // empty check.
    StmPart{0x448, "STM32F070xB/F071/F072", 0x3B, 16 * KiB, 0, 2048, kF0F3FlashSizeRegister,
            64 * KiB, "STM32F071x8/F072x8", 128 * KiB, false},
    // STM32F091xB/xC, STM32F098xC, STM32F030xC (RM0091, RM0360): 32 KiB
    // SRAM, 128 to 256 KiB of flash in 2 KiB pages; bootloader at 0x41; empty
    // check (F09x in the article and AN2606; F030xC in RM0360).
    StmPart{0x442, "STM32F09x/F030xC", 0x41, 32 * KiB, 0, 2048, kF0F3FlashSizeRegister, 128 * KiB,
            "STM32F091xB", 256 * KiB, true},
    // STM32F301x6/x8, STM32F302x6/x8, STM32F318x8 (RM0366, RM0365): 16 KiB
    // SRAM, 32 to 64 KiB of flash in 2 KiB pages; bootloader at 0x40; no
    // empty check.
    StmPart{0x439, "STM32F301/F302x6/x8/F318", 0x40, 16 * KiB, 0, 2048, kF0F3FlashSizeRegister,
            32 * KiB, "STM32F301x6/F302x6", 64 * KiB, false},
    // STM32F303x6/x8, STM32F328x8, STM32F334x4/x6/x8 (RM0316, RM0364): 12 KiB
    // SRAM and 4 KiB CCM RAM, 16 to 64 KiB of flash in 2 KiB pages;
    // bootloader at 0x3F; no empty check.
    StmPart{0x438, "STM32F303x4/x6/x8/F328/F334", 0x3F, 12 * KiB, 4 * KiB, 2048,
            kF0F3FlashSizeRegister, 16 * KiB, "STM32F334x4", 64 * KiB, false},
    // STM32F302xD/xE, STM32F303xD/xE, STM32F398xE (RM0365, RM0316): 64 KiB
    // SRAM; CCM RAM 16 KiB on F303xD/xE and F398xE but none on F302xD/xE, so
    // none; 384 to 512 KiB of flash in 2 KiB pages; bootloader at 0x40; no
    // empty check.
    StmPart{0x446, "STM32F302xD/xE/F303xD/xE/F398", 0x40, 64 * KiB, 0, 2048,
            kF0F3FlashSizeRegister, 384 * KiB, "STM32F302xD/F303xD", 512 * KiB, false},
    // STM32G030x6/x8, STM32G031x4/x6/x8, STM32G041x6/x8 (RM0454, RM0444):
    // 8 KiB SRAM, 16 to 64 KiB of flash in 2 KiB pages; bootloader at 0x56
    // (0b1010110x; 0x51 in AN2606 before revision 47); empty check.
    StmPart{0x466, "STM32G030/G031/G041", 0x56, 8 * KiB, 0, 2048, kG0FlashSizeRegister, 16 * KiB,
            "STM32G031x4", 64 * KiB, true},
    // STM32G050x6/x8, STM32G051x6/x8, STM32G061x6/x8 (RM0454, RM0444):
    // 18 KiB SRAM, 32 to 64 KiB of flash in 2 KiB pages; empty check.
    StmPart{0x456, "STM32G050/G051/G061", kNoAddress, 18 * KiB, 0, 2048, kG0FlashSizeRegister,
            32 * KiB, "STM32G05xx6", 64 * KiB, true},
    // STM32G070xB, STM32G071x6/x8/xB, STM32G081xB (RM0454, RM0444): 36 KiB
    // SRAM, 32 to 128 KiB of flash in 2 KiB pages; bootloader at 0x51; empty
    // check.
    StmPart{0x460, "STM32G070/G071/G081", 0x51, 36 * KiB, 0, 2048, kG0FlashSizeRegister, 32 * KiB,
            "STM32G071x6", 128 * KiB, true},
    // STM32G0B0xE, STM32G0B1xB/xC/xE, STM32G0C1xC/xE (RM0454, RM0444):
    // 128 KiB of SRAM, 128 to 512 KiB of flash in 2 KiB pages; empty check.
    // The sources differ on the SRAM: the datasheets give 144 KiB "(128
    // Kbytes with HW parity check)", AN2606's bootloader RAM range ends at
    // 128 KiB. As everywhere in the table, the smaller figure: a stack within
    // 128 KiB is in RAM by both, one above it by one of them only.
    StmPart{0x467, "STM32G0B0/G0B1/G0C1", kNoAddress, 128 * KiB, 0, 2048, kG0FlashSizeRegister,
            128 * KiB, "STM32G0B1xB", 512 * KiB, true},
};

}  // namespace

const StmPart* FindStmPart(uint16_t product_id) {
  const auto* found = std::find_if(kParts.begin(), kParts.end(), [product_id](const StmPart& part) {
    return part.product_id == product_id;
  });
  return found != kParts.end() ? found : nullptr;
}

std::span<const StmPart> StmParts() { return kParts; }
