// What a run learns of the chip in its system bootloader, beside the log:
// which part it is and how much flash it has (before anything is erased),
// and whether its flash starts code (before it is started again).
#pragma once

#include <cstdint>
#include <span>

#include "chip_table.h"

struct ChipFacts {
  // Get ID's product ID (0x448 ...), or the exchange's failure code.
  int product_id = -1;
  // The table's entry; nullptr when Get ID failed or the table does not know the ID.
  const StmPart* part = nullptr;
  // Flash in bytes, from the flash size register; the smallest of the parts
  // sharing the ID when the register could not be read; -1 for a part the
  // table does not know.
  int32_t flash_size = -1;
  bool flash_size_read = false;
  // The register could not be read, and --size gave the flash (at most the
  // part's largest).
  bool flash_size_given = false;
  // Read Memory refused at its command frame: the chip's flash is read-protected.
  bool reads_refused = false;
  // -1 unknown; 1 reads refused; 0 a read of the chip's memory was served.
  int read_protected = -1;
};

// Runs Get ID and, for a part the table knows, reads its flash size
// register (Read Memory). Prints nothing.
ChipFacts IdentifyChip();

// What the first words of flash, read back from the chip, would do at a
// reset or at Go to the flash base.
enum class FlashStart {
  kStartsCode,    // a vector table that starts code on this chip
  kErased,        // the first word is erased
  kCannotStart,   // a vector table that does not start code here
  kReadsRefused,  // Read Memory refused: read protection
  kUnreadable,    // the reads failed otherwise
};

// Reads the vector table at the flash base and the reset handler's first
// halfword back from the chip (Read Memory, printing nothing) and judges
// them as the core would on this chip (its SRAM; the general RAM ranges
// where the part is unknown). What `held` covers (flash from the base, as
// a job already read it) is taken from there instead of the chip.
FlashStart ReadFlashStart(const ChipFacts& chip, std::span<const uint8_t> held = {});
