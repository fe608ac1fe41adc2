// The add-on board's microcontroller as the programs see it on the I2C bus:
// the running firmware at the application address, which leaves for the
// system bootloader when it receives the entry request; the system
// bootloader at its part's address (0x41 on the board's own part); the flash
// they share; and the faults of one run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bus_time.h"
#include "clock.h"
#include "system_bootloader.h"
#include "faults.h"
#include "flash.h"
#include "history.h"
#include "parts.h"

namespace vboard {

// Which form of the entry request the running firmware honours: the current
// firmware takes the three bytes fe 01 fe, an old one only fe 01.
enum class EntryForm { kCurrent, kOld };

struct BoardConfig {
  uint8_t app_address = 0x15;
  // The part (parts.h; by default the board's own): Get ID's product ID,
  // the address its bootloader answers at, its SRAM, its flash pages, its
  // flash size data register (which Read Memory reads out: the size of flash
  // in KiB, 16 bits little endian), and whether it has the empty check. The
  // flash size is the board's own, one of the part's.
  uint16_t product_id = kBoardsPart.product_id;
  uint8_t bootloader_address = kBoardsPart.bootloader_address;
  uint32_t flash_size = kBoardsPart.flash_size;
  uint32_t page_size = kBoardsPart.page_size;
  uint32_t sram_size = kBoardsPart.sram_size;
  uint32_t flash_size_register = kBoardsPart.flash_size_register;
  bool empty_check = kBoardsPart.empty_check;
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

// A board of `part`, with its flash size, and otherwise the defaults.
BoardConfig ConfigForPart(const Part& part);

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

// A power-on reset, which on a part with the empty check latches whether
// the first word of flash is erased; or a system reset (the bootloader's,
// after it rewrote the option bytes), which boots by the flag as latched.
enum class Reset { kPowerOn, kSystem };

inline constexpr uint32_t kSramBase = 0x20000000;

// What the microcontroller holds besides flash and its settings.
struct BoardState {
  Running running = Running::kFirmware;
  std::optional<uint32_t> go_address{};
  bool flash_empty_flag = false;  // the empty check's flag, latched at power-on
  bool read_protected = false;
  bool bootloader_awaits_frame = false;  // a command under way, its next frame awaited
  int run = 0;  // the board's runs so far (programs, power cycles), the current one included

  bool operator==(const BoardState&) const = default;
};

// Where a board keeps what its chip holds, as it changes (its directory,
// board_store.h): the chip keeps its flash and its state whatever happens to
// the program on the other end of the bus.
class BoardKeeper {
 public:
  virtual ~BoardKeeper() = default;
  // Bytes [offset, offset + length) of flash changed.
  virtual void KeepFlash(const Flash& flash, uint32_t offset, uint32_t length) = 0;
  virtual void KeepState(const BoardState& state) = 0;
  virtual void KeepHistory(const HistoryEntry& entry) = 0;
};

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

  // Power off and on: the chip starts what BootsInto(Reset::kPowerOn) says.
  void PowerCycle();

  // The firmware jumps to the system bootloader (entry request).
  void EnterBootloader();

  // The bootloader starts the code whose vector table is at `address` (Go):
  // it loads the stack pointer from the first word and jumps to the second.
  // A table that does not boot (erased flash included) faults the core.
  void StartCode(uint32_t address);

  // What a reset starts with BOOT0 low. On a part with the empty check: the
  // system bootloader while the flag says flash is empty (at power-on: the
  // first word of flash is erased now; at a system reset: it was at the
  // last power-on). Otherwise, and on a part without it: the firmware when
  // flash holds a vector table that boots, else nothing (the core faults;
  // an erased table too).
  Running BootsFromFlash(Reset reset = Reset::kPowerOn) const;

  // What a reset starts: the system bootloader while BOOT0 is high,
  // otherwise BootsFromFlash().
  Running BootsInto(Reset reset = Reset::kPowerOn) const;

  // Lost to its owner at the next power cycle: a power-on reset faults, so
  // neither the firmware nor the bootloader can be reached until BOOT0 is
  // raised. (What runs now, as long as the board keeps power, may still
  // answer: running().)
  bool Bricked() const { return BootsInto(Reset::kPowerOn) == Running::kNothing; }

  // The empty check's flag as latched at the last power-on (always clear on
  // a part without the empty check).
  bool flash_empty_flag() const { return flash_empty_flag_; }

  // Whether the vector table at `address` starts code, as the core sees it:
  // an initial stack pointer in this chip's SRAM, and a reset vector that is
  // a Thumb (odd) address in flash, or in flash's alias at 0, where flash is
  // not erased (an erased halfword is no instruction the core can run).
  bool VectorTableBoots(uint32_t address) const;

  // Raises or lowers the BOOT0 pin; it counts at the next reset.
  void set_boot0_high(bool high) { config_.boot0_high = high; }

  // Flash as the bootloader changes it, recorded: bytes programmed (the
  // caller has checked that they lie in erased flash), pages erased, the
  // whole flash erased (Extended Erase's mass erase, Readout Unprotect).
  void ProgramFlash(uint32_t address, std::span<const uint8_t> data);
  void ErasePages(const std::vector<uint16_t>& pages);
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
  // A program run, or the runner's power cycle, begins on the board.
  void BeginRun();
  const std::vector<HistoryEntry>& history() const { return history_; }
  void Record(HistoryEntry entry);

  BoardState State() const;
  // Restores what a saved board held.
  void Restore(const BoardState& state, std::vector<HistoryEntry> history);

  // From now on, every change of flash, state and history reaches `keeper`
  // as it happens; `keeper` holds the board as it is now.
  void KeepChangesIn(std::unique_ptr<BoardKeeper> keeper);

 private:
  // Who acknowledges the address of a transfer.
  enum class Device { kNone, kBootloader, kFirmware };

  bool WriteTransfer(uint8_t address, std::span<const uint8_t> bytes);
  bool ReadTransfer(uint8_t address, std::span<uint8_t> out);
  bool Silenced(uint64_t transfer) const;
  // Hands the state to the keeper when it changed: after every transfer
  // and every reset, which is where it changes.
  void KeepStateIfChanged();
  Device AcknowledgeAddress(uint64_t transfer, uint8_t address, bool reading);
  // Holds the clock low until board time `until_us`; false when the adapter
  // gives up first.
  bool StretchUntil(uint64_t until_us);
  void SpendBits(uint64_t bits);
  void Boot(Reset reset);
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
  bool flash_empty_flag_ = false;
  bool read_protected_ = false;
  uint64_t transfers_ = 0;
  TransferTime last_transfer_time_;
  uint64_t bus_ns_ = 0;          // bus time of all transfers so far
  uint64_t bus_us_advanced_ = 0;  // of which the clock has moved on (whole microseconds)
  Sleeper real_time_sleeper_ = nullptr;
  int run_ = 1;
  std::vector<HistoryEntry> history_;
  std::unique_ptr<BoardKeeper> keeper_;
  BoardState kept_;  // the state the keeper holds
};

}  // namespace vboard
