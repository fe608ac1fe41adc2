// --info: what the bootloader and the chip say of themselves, for an owner
// deciding what to flash, and whether the firmware took the entry request.
#include "bootloader.h"
#include "chip.h"
#include "exit_codes.h"
#include "print.h"
#include "run.h"

namespace {

const char* ReadProtection(FlashStart start) {
  switch (start) {
    case FlashStart::kReadsRefused:
      return "on: every update is refused until Readout Unprotect, which erases the whole flash";
    case FlashStart::kUnreadable:
      return "unknown (the flash could not be read)";
    case FlashStart::kStartsCode:
    case FlashStart::kErased:
    case FlashStart::kCannotStart:
      break;
  }
  return "off";
}

const char* FlashHolds(FlashStart start) {
  switch (start) {
    case FlashStart::kStartsCode:
      return "a firmware that starts on this chip";
    case FlashStart::kErased:
      return "no firmware: its first word is erased";
    case FlashStart::kCannotStart:
      return "a vector table that does not start on this chip";
    case FlashStart::kReadsRefused:
    case FlashStart::kUnreadable:
      break;
  }
  return "unknown";
}

// What the table holds of the part, after the lines of what the chip said:
// where its bootloader answers, whether it starts its bootloader from an
// erased flash (what a power cut in an update leaves), its flash and RAM.
void PrintPart(const FlasherRun& run) {
  const StmPart* part = run.chip.part;
  const auto answered = static_cast<unsigned>(run.bootloader_address);
  if (part == nullptr) {
    Print("bootloader address: %x (a part the flasher does not know)\n", answered);
    PrintLine("empty check: unknown");
    return;
  }
  if (part->bootloader_address != 0) {
    Print("bootloader address: %x (documented for this part: %x)\n", answered,
          static_cast<unsigned>(part->bootloader_address));
  } else {
    Print("bootloader address: %x (none documented for this part)\n", answered);
  }
  PrintLine(part->empty_check
                ? "empty check: yes (with its first word erased, flash starts the bootloader at "
                  "power-on)"
                : "empty check: no (with its first word erased, flash starts nothing: only BOOT0 "
                  "reaches the bootloader after a power cut)");
  Print("flash of this part: %u to %u bytes\n", static_cast<unsigned>(part->smallest_flash),
        static_cast<unsigned>(part->largest_flash));
  if (part->ccm_ram_size != 0) {
    Print("SRAM: %u bytes, CCM RAM: %u bytes\n", static_cast<unsigned>(part->sram_size),
          static_cast<unsigned>(part->ccm_ram_size));
  } else {
    Print("SRAM: %u bytes\n", static_cast<unsigned>(part->sram_size));
  }
}

}  // namespace

int RunInfoJob(FlasherRun& run) {
  if (run.chip.product_id >= 0) {
    Print("product ID: %x (%s)\n", static_cast<unsigned>(run.chip.product_id),
          run.chip.part != nullptr ? run.chip.part->name : "a part the flasher does not know");
  } else {
    Print("product ID: unknown (Get ID ended with %d)\n", run.chip.product_id);
  }
  if (run.chip.flash_size_read) {
    Print("flash size: %d bytes\n", static_cast<int>(run.chip.flash_size));
  } else {
    PrintLine("flash size: unknown");
  }
  const FlashStart start = ReadFlashStart(run.chip);
  run.chip.reads_refused = start == FlashStart::kReadsRefused;
  if (start != FlashStart::kUnreadable) {
    run.chip.read_protected = run.chip.reads_refused ? 1 : 0;
  }
  Print("read protection: %s\n", ReadProtection(start));
  Print("flash holds: %s\n", FlashHolds(start));
  Print("firmware answered the entry request: %s\n", run.entry_request_taken ? "yes" : "no");
  PrintPart(run);
  run.result = "info";
  StartFirmwareAgain(run, start);
  return kExitSuccess;
}
