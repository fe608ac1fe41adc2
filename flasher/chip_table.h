// The STM32 parts whose system bootloader speaks I2C, by the product ID that
// Get ID reports: where the bootloader answers, and what an image must fit
// to start on each of them. Where parts sharing an ID differ, the table
// holds the figure that is true of every one of them (the smallest RAM, the
// smallest flash), so that what the flasher accepts starts on any of them.
// docs/chips.md lists the rows with their sources.
#pragma once

#include <cstdint>
#include <span>

struct StmPart {
  uint16_t product_id;
  const char* name;
  // The 7-bit I2C address of its system bootloader (AN2606, the part's
  // bootloader configuration); 0 where the sources give none.
  uint8_t bootloader_address;
  // SRAM at 0x20000000, where a full-descending stack's initial pointer
  // lies (the smallest SRAM of the parts sharing the ID).
  uint32_t sram_size;
  // Core-coupled RAM at 0x10000000 where a stack may start too (the
  // smallest of the parts sharing the ID; 0 where one of them has none).
  uint32_t ccm_ram_size;
  int32_t page_size;              // erase page of its flash
  uint32_t flash_size_register;   // where system memory keeps the flash size, in KiB
  // The flash of the parts sharing the ID: the smallest (and which part has
  // it), for when the register cannot be read, and the largest, above which
  // the register's figure is not believed.
  uint32_t smallest_flash;
  const char* smallest_flash_part;
  uint32_t largest_flash;
  // Whether the chip starts its system bootloader by itself when the first
  // word of flash is erased (evaluated at power-on). Only where every part
  // sharing the ID has it.
  bool empty_check;
};

// The part with `product_id`, or nullptr when the table does not know it.
const StmPart* FindStmPart(uint16_t product_id);

// Every row of the table.
std::span<const StmPart> StmParts();
