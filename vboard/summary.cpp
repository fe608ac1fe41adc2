#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "number_text.h"

namespace vboard {

namespace {

constexpr uint32_t kBlock = 256;

uint32_t PaddedLength(std::size_t length) {
  return static_cast<uint32_t>((length + kBlock - 1) / kBlock * kBlock);
}

// What the first block of flash holds: the first block is what boots.
std::string FirstBlock(const Flash& flash, const ExpectedImage* expected) {
  const auto block = flash.Read(kFlashBase, kBlock);
  if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == kErased; })) {
    return "erased";
  }
  const std::vector<uint8_t> old = OldFirmwareImage(kBlock);
  if (std::equal(block.begin(), block.end(), old.begin())) {
    return "the old firmware";
  }
  if (expected != nullptr) {
    std::vector<uint8_t> padded = expected->bytes;
    padded.resize(PaddedLength(padded.size()), kErased);
    padded.resize(std::max<std::size_t>(padded.size(), kBlock), kErased);
    if (std::equal(block.begin(), block.end(), padded.begin())) {
      return "the new image";
    }
  }
  return "other data";
}

// The part and its empty check.
std::string PartLine(const Board& board) {
  const BoardConfig& config = board.config();
  const Part* part = FindPart(config.product_id);
  std::string text = Hex(config.product_id, 3) + " " + (part != nullptr ? part->name : "(unknown)") +
                     ", bootloader at " + Hex(config.bootloader_address, 2) + ", " +
                     std::to_string(config.sram_size / 1024) + " KiB SRAM, " +
                     std::to_string(config.page_size / 1024) + " KiB pages, ";
  if (!config.empty_check) return text + "no empty check";
  return text + "empty check (flag latched at power-on: " +
         (board.flash_empty_flag() ? "set, flash was empty" : "clear") + ")";
}

// What a power-on reset would start, and whether the board is then lost
// without BOOT0.
std::string AtPowerOn(const Board& board) {
  const auto from_flash = [&board]() -> std::string {
    switch (board.BootsFromFlash(Reset::kPowerOn)) {
      case Running::kBootloader:
        return "system bootloader (the first word of flash is erased: the empty check)";
      case Running::kFirmware: return "firmware (flash holds a vector table that boots)";
      case Running::kNothing: break;
    }
    const std::string why = board.flash().IsErased(kFlashBase, 4)
                                ? "the first word of flash is erased and this part has no empty check"
                                : "flash holds no vector table that boots at " + Hex(kFlashBase, 8);
    return "nothing, the core faults: bricked (" + why + "; only BOOT0 high reaches the bootloader)";
  };
  if (board.config().boot0_high) {
    return "system bootloader (BOOT0 high); with BOOT0 low: " + from_flash();
  }
  return from_flash();
}

std::string LastRun(const Board& board) {
  const std::vector<HistoryEntry> entries = LastRunEntries(board.history());
  const int last = entries.empty() ? 0 : entries.front().run;
  std::set<uint32_t> erased;
  int erase_commands = 0, mass_erases = 0, entry_requests = 0, writes = 0, power_cycles = 0;
  int writes_while_busy = 0;
  uint64_t written = 0;
  uint32_t lowest = UINT32_MAX, highest = 0;
  std::vector<std::string> gos;
  for (const HistoryEntry& entry : entries) {
    switch (entry.kind) {
      case HistoryEntry::Kind::kEntryRequest: ++entry_requests; break;
      case HistoryEntry::Kind::kErase:
        ++erase_commands;
        erased.insert(entry.pages.begin(), entry.pages.end());
        break;
      case HistoryEntry::Kind::kMassErase: ++mass_erases; break;
      case HistoryEntry::Kind::kWrite:
        ++writes;
        written += entry.length;
        lowest = std::min(lowest, entry.address);
        highest = std::max(highest, entry.address + entry.length - 1);
        break;
      case HistoryEntry::Kind::kGo: gos.push_back(Hex(entry.address, 8)); break;
      case HistoryEntry::Kind::kPowerCycle: ++power_cycles; break;
      case HistoryEntry::Kind::kWriteWhileBusy: ++writes_while_busy; break;
    }
  }
  std::string text;
  const auto add = [&text](const std::string& part) { text += "\n    " + part; };
  if (power_cycles > 0) add("power cycled");
  if (entry_requests > 0) add("firmware took the entry request and started the system bootloader");
  if (erase_commands > 0) {
    add("erased pages " + Ranges({erased.begin(), erased.end()}) + " (" +
        std::to_string(erased.size()) + " pages, Extended Erase commands: " +
        std::to_string(erase_commands) + ")");
  }
  if (mass_erases > 0) add("mass erases of the whole flash: " + std::to_string(mass_erases));
  if (writes > 0) {
    add("wrote " + std::to_string(written) + " bytes, " + Hex(lowest, 8) + " to " + Hex(highest, 8) +
        " (Write Memory commands: " + std::to_string(writes) + ")");
  }
  for (const std::string& go : gos) add("Go to " + go);
  if (writes_while_busy > 0) {
    add("PROTOCOL VIOLATION: writes to the bootloader while it was busy: " +
        std::to_string(writes_while_busy));
  }
  if (text.empty()) add("nothing reached the microcontroller");
  return "last run (#" + std::to_string(last) + "):" + text;
}

}  // namespace

bool FlashHoldsImage(const Flash& flash, const std::vector<uint8_t>& image) {
  const uint32_t padded = PaddedLength(image.size());
  if (padded > flash.size()) return false;
  const auto stored = flash.Read(kFlashBase, padded);
  if (!std::equal(image.begin(), image.end(), stored.begin())) return false;
  return std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(image.size()), stored.end(),
                     [](uint8_t b) { return b == kErased; });
}

std::string Ranges(const std::vector<uint32_t>& sorted_numbers) {
  std::string text;
  for (std::size_t i = 0; i < sorted_numbers.size();) {
    std::size_t j = i;
    while (j + 1 < sorted_numbers.size() && sorted_numbers[j + 1] == sorted_numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(sorted_numbers[i]);
    if (j > i) text += "-" + std::to_string(sorted_numbers[j]);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

std::string Summarize(const Board& board, const ExpectedImage* expected) {
  const Flash& flash = board.flash();
  std::string text = "  part:        " + PartLine(board) + "\n";
  std::string running = RunningName(board.running());
  if (board.running() == Running::kFirmware && board.go_address()) {
    running += " (started by Go at " + Hex(*board.go_address(), 8) + ")";
  } else if (board.running() == Running::kBootloader) {
    running = "system bootloader (answers at " + Hex(board.config().bootloader_address, 2) + ")";
  } else if (board.running() == Running::kNothing) {
    running += board.go_address()
                   ? " (Go at " + Hex(*board.go_address(), 8) + " found no vector table that boots)"
                   : " (the core faulted at reset)";
  }
  text += "  running:     " + running + ", firmware address " + Hex(board.config().app_address, 2) +
          "\n";
  text += "  at power-on: " + AtPowerOn(board) + "\n";

  std::vector<uint32_t> erased_pages;
  for (uint32_t page = 0; page < flash.page_count(); ++page) {
    if (flash.PageIsErased(page)) erased_pages.push_back(page);
  }
  text += "  flash:       " + std::to_string(flash.size()) + " bytes at " + Hex(kFlashBase, 8) +
          ", " + std::to_string(flash.page_count()) + " pages of " +
          std::to_string(flash.page_size()) + " bytes; erased pages: " + Ranges(erased_pages) +
          "\n";
  text += "  first block: " + FirstBlock(flash, expected) + "\n";
  if (expected != nullptr) {
    const uint32_t padded = PaddedLength(expected->bytes.size());
    if (FlashHoldsImage(flash, expected->bytes)) {
      text += "  contents:    flash holds " + expected->name + " (" +
              std::to_string(expected->bytes.size()) + " bytes, padded with 0xff to " +
              std::to_string(padded) + ")\n";
    } else {
      std::string where = "beyond the end of flash";
      for (uint32_t i = 0; i < std::min(padded, flash.size()); ++i) {
        const uint8_t want = i < expected->bytes.size() ? expected->bytes[i] : kErased;
        const uint8_t have = flash.bytes()[i];
        if (want != have) {
          char detail[96];
          std::snprintf(detail, sizeof detail, "at %s: 0x%02x where the image has 0x%02x",
                        Hex(kFlashBase + i, 8).c_str(), have, want);
          where = detail;
          break;
        }
      }
      text += "  contents:    flash does NOT hold " + expected->name + ": first difference " +
              where + "\n";
    }
  }
  text += "  " + LastRun(board) + "\n";
  return text;
}

}  // namespace vboard
