// The STM32 parts whose system bootloader speaks I2C, by the product ID that
// Get ID reports: what an image must fit to start on each of them.
#pragma once

#include <cstdint>

struct StmPart {
  uint16_t product_id;
  const char* name;
  // SRAM at 0x20000000, where a full-descending stack's initial pointer
  // lies (the smallest SRAM of the parts sharing the ID).
  uint32_t sram_size;
  // Core-coupled RAM at 0x10000000 (0 where the part has none); a stack may
  // start there too.
  uint32_t ccm_ram_size;
  int32_t page_size;              // erase page of its flash
  uint32_t flash_size_register;   // where system memory keeps the flash size, in KiB
  uint32_t largest_flash;         // of the parts sharing the ID, for when the register cannot be read
  // Whether the chip starts its system bootloader by itself when the first
  // word of flash is erased (evaluated at power-on). Only where every part
  // sharing the ID has it.
  bool empty_check;
};

// The part with `product_id`, or nullptr when the table does not know it.
const StmPart* FindStmPart(uint16_t product_id);
