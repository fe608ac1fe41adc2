// What happened to the microcontroller, run by run: entry requests, erases,
// writes, Go, power cycles. Kept with the board between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct HistoryEntry {
  enum class Kind {
    kEntryRequest,   // the firmware left for the system bootloader
    kErase,          // pages erased by a page list
    kMassErase,      // the whole flash erased
    kWrite,          // bytes programmed
    kGo,             // the bootloader started code
    kPowerCycle,     // the board was powered off and on
    // A protocol violation: a write transfer reached the bootloader while it
    // was busy with a command whose answer the master had not yet read
    // (AN4221: the answer to a command comes before the next command).
    kWriteWhileBusy,
  };

  Kind kind{};
  int run = 0;               // which program run on the board (1 for the first)
  uint64_t time_us = 0;      // board time within that run
  uint32_t address = 0;      // write, go; write-while-busy: the bootloader's address
  uint32_t length = 0;       // write
  std::vector<uint16_t> pages{};  // erase

  std::string ToText() const;
  static std::optional<HistoryEntry> FromText(const std::string& line);
};

// The entries of the latest run in `history`, in order.
std::vector<HistoryEntry> LastRunEntries(const std::vector<HistoryEntry>& history);

}  // namespace vboard
