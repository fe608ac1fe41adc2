// The add-on board's microcontroller as the programs see it on the I2C bus:
// the running firmware at the application address, which leaves for the
// system bootloader when it receives the entry request; the system
// bootloader at 0x41; the flash they share; and the faults of one run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bus_time.h"
#include "clock.h"
#include "system_bootloader.h"
#include "faults.h"
#include "flash.h"
#include "history.h"

namespace vboard {

// Which form of the entry request the running firmware honours: the current
// firmware takes the three bytes fe 01 fe, an old one only fe 01.
enum class EntryForm { kCurrent, kOld };

struct BoardConfig {
  uint8_t app_address = 0x15;
  uint32_t flash_size = 64 * 1024;
  uint32_t page_size = 2048;
  uint32_t sram_size = 16 * 1024;    // SRAM at 0x20000000, where the initial stack pointer points
  // The flash size data register in system memory, which Read Memory reads
  // out (the size of flash in KiB, 16 bits little endian): on STM32F0 at
  // 0x1ffff7cc (RM0091, RM0360).
  uint32_t flash_size_register = 0x1FFFF7CC;
  // The BOOT0 pin. High: every reset starts the system bootloader, whatever
  // flash holds (how a board whose flash faults at reset is reached again).
  bool boot0_high = false;
  EntryForm entry_form = EntryForm::kCurrent;
  uint64_t boot_delay_us = 5000;     // from reset to the bootloader answering
  // From a reset or Go that starts the firmware to the firmware answering at
  // its address: its own start-up before it serves I2C.
  uint64_t firmware_start_us = 50000;
  uint64_t erase_page_us = 20000;    // busy time per erased page
  uint64_t write_us = 3000;          // busy time of one Write Memory
  uint8_t bootloader_version = 0x10;

  // Service commands.
  uint16_t product_id = 0x0448;        // Get ID: STM32F07x, a family with 2 KiB pages
  // Get Version. Unset: ACK, the version, ACK, with no count byte, as the
  // bootloader answers on I2C (AN4221). Set: ACK, this count byte, that many
  // bytes (the version, then zeros), ACK.
  std::optional<uint8_t> version_count_byte{};
  uint64_t option_bytes_us = 30000;    // busy time of Write Unprotect, which rewrites the option bytes
  uint64_t mass_erase_us = 40000;      // busy time of the mass erase of Readout Unprotect
  // The I2C bus: its clock (SCL; 0 for a bus whose transfers take no time),
  // and what the bootloader does with a transfer while it is busy (erasing,
  // programming): it does not acknowledge its address (the transfer fails),
  // or, with clock stretching, it holds the clock low until it is done and the
  // transfer then takes that long. The adapter gives up on a stretched
  // transfer after its timeout (Linux's default for an adapter: 1 s).
  uint32_t bus_clock_hz = kStandardModeHz;
  bool clock_stretching = false;
  uint64_t bus_timeout_us = 1000000;
  // Virtual time that passes each time the program reads the monotonic
  // clock: a program that polls without pausing still takes time (about a
  // one-byte read on a 100 kHz bus). The looks of a pause cost nothing
  // (I2cDev::MonotonicNow).
  uint64_t clock_read_us = 100;
};

// What one bus transfer cost beyond the call: its bits on the wire, and the
// time the device held the clock low.
struct TransferTime {
  uint64_t bus_ns = 0;
  uint64_t stretched_us = 0;
  bool timed_out = false;  // the stretch outlasted the adapter's timeout
};

// What the microcontroller runs. Nothing: the core faulted (a vector table
// that does not boot); neither the firmware nor the bootloader answers.
enum class Running { kFirmware, kBootloader, kNothing };

inline constexpr uint32_t kSramBase = 0x20000000;

const char* RunningName(Running running);

class Board {
 public:
  Board(const BoardConfig& config, Clock& clock);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // One I2C transfer to `address`, which takes its time on the bus clock.
  // False when nothing acknowledged it, or when a stretch outlasted the
  // adapter's timeout (last_transfer_time() tells which).
  bool Write(uint8_t address, std::span<const uint8_t> bytes);
  bool Read(uint8_t address, std::span<uint8_t> out);
  // A transfer of the address byte alone, in the direction `reading` gives
  // (SMBus's quick command, how i2cdetect probes an address): true when a
  // device acknowledged it. Nothing moves, and no device acts on it.
  bool Quick(uint8_t address, bool reading);
  const TransferTime& last_transfer_time() const { return last_transfer_time_; }

  // How a stretched transfer waits in real time (the virtual clock just
  // moves on): the C library's nanosleep, which the dispatcher hands over.
  using Sleeper = int (*)(const timespec* request, timespec* remaining);
  void set_real_time_sleeper(Sleeper sleeper) { real_time_sleeper_ = sleeper; }

  // Transfers made so far in this run (the next one is transfers() + 1).
  uint64_t transfers() const { return transfers_; }

  // Power off and on: the chip starts what BootsInto() says.
  void PowerCycle();

  // The firmware jumps to the system bootloader (entry request).
  void EnterBootloader();

  // The bootloader starts the code whose vector table is at `address` (Go):
  // it loads the stack pointer from the first word and jumps to the second.
  // A table that does not boot (erased flash included) faults the core.
  void StartCode(uint32_t address);

  // What a reset starts with BOOT0 low: the system bootloader when the first
  // word of flash is erased, the firmware when flash holds a vector table
  // that boots, otherwise nothing (the core faults).
  Running BootsFromFlash() const;

  // What a reset starts: the system bootloader while BOOT0 is high,
  // otherwise BootsFromFlash().
  Running BootsInto() const;

  // Lost to its owner: a reset faults, so neither the firmware nor the
  // bootloader can be reached until BOOT0 is raised.
  bool Bricked() const { return BootsInto() == Running::kNothing; }

  // Whether the vector table at `address` starts code, as the core sees it:
  // an initial stack pointer in this chip's SRAM, and a reset vector that is
  // a Thumb (odd) address in flash, or in flash's alias at 0, where flash is
  // not erased (an erased halfword is no instruction the core can run).
  bool VectorTableBoots(uint32_t address) const;

  // Raises or lowers the BOOT0 pin; it counts at the next reset.
  void set_boot0_high(bool high) { config_.boot0_high = high; }

  // The whole flash erased by the bootloader (Extended Erase's mass erase,
  // Readout Unprotect), and recorded.
  void MassErase();

  // A system reset (the bootloader resets the chip after Write Unprotect and
  // Readout Unprotect): the chip boots as after power-on.
  void SystemReset();

  // The serial line to the bootloader: the bytes the master sent, taken as
  // one transfer (numbered with the bus transfers, so the faults apply), and
  // the bytes the bootloader sends back now.
  bool LineReceive(std::span<const uint8_t> bytes);
  std::vector<uint8_t> LineTransmit();

  Running running() const { return running_; }
  bool FirmwareAnswers() const;
  bool BootloaderAnswers() const;
  std::optional<uint32_t> go_address() const { return go_address_; }

  // Readout protection: while set, the bootloader refuses to read flash.
  bool read_protected() const { return read_protected_; }
  void set_read_protected(bool read_protected) { read_protected_ = read_protected; }

  const BoardConfig& config() const { return config_; }
  Clock& clock() { return clock_; }
  Faults& faults() { return faults_; }
  Flash& flash() { return flash_; }
  const Flash& flash() const { return flash_; }
  Bootloader& bootloader() { return bootloader_; }
  const Bootloader& bootloader() const { return bootloader_; }

  // The run in progress (history entries are tagged with it).
  int run() const { return run_; }
  void set_run(int run) { run_ = run; }
  const std::vector<HistoryEntry>& history() const { return history_; }
  void Record(HistoryEntry entry);

  // Restores what a saved board held.
  void Restore(Running running, std::optional<uint32_t> go_address,
               std::vector<HistoryEntry> history);

 private:
  // Who acknowledges the address of a transfer.
  enum class Device { kNone, kBootloader, kFirmware };

  bool Silenced(uint64_t transfer) const;
  Device AcknowledgeAddress(uint64_t transfer, uint8_t address, bool reading);
  // Holds the clock low until board time `until_us`; false when the adapter
  // gives up first.
  bool StretchUntil(uint64_t until_us);
  void SpendBits(uint64_t bits);
  void Boot();
  // The core runs the firmware from its reset handler: it answers once it
  // has started.
  void StartFirmware();
  void FirmwareReceives(std::span<const uint8_t> bytes);

  BoardConfig config_;
  Clock& clock_;
  Faults faults_;
  Flash flash_;
  Bootloader bootloader_;
  Running running_ = Running::kFirmware;
  uint64_t bootloader_ready_us_ = 0;
  uint64_t firmware_ready_us_ = 0;
  bool firmware_started_in_run_ = false;  // by Go or a reset, in this run
  std::optional<uint32_t> go_address_;
  bool read_protected_ = false;
  uint64_t transfers_ = 0;
  TransferTime last_transfer_time_;
  uint64_t bus_ns_ = 0;          // bus time of all transfers so far
  uint64_t bus_us_advanced_ = 0;  // of which the clock has moved on (whole microseconds)
  Sleeper real_time_sleeper_ = nullptr;
  int run_ = 1;
  std::vector<HistoryEntry> history_;
};

}  // namespace vboard
