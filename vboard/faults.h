// Faults that one run of a program on the virtual board meets.
//
// Transfers (reads and writes on the bus, to any address) and sleeps are
// numbered from 1 in the order the program makes them, so a fault can be
// aimed at one exact step of an exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vboard {

struct Faults {
  std::set<int> open_fails;      // the n-th open of the bus device fails (with open_errno)
  std::set<int> bind_fails;      // the n-th I2C_SLAVE bind is refused (with bind_errno)
  std::optional<int> open_errno;  // why a failing open fails: ENOENT unless set (EACCES, ...)
  std::optional<int> bind_errno;  // why a refused bind fails: EBUSY unless set
  std::set<uint64_t> nacks;      // transfer k is not acknowledged; nothing changes on the board
  std::set<uint64_t> refusals;   // transfer k is refused: a read gives 0x1F, a written frame is answered with 0x1F
  std::optional<uint64_t> silent_from;      // from transfer k on, nothing on the bus answers
  // The interrupt faults raise `interrupt_signal` (SIGINT unless set: SIGTERM,
  // SIGHUP, SIGPIPE) in the program, as a terminal, a kill or a reader
  // that went away would.
  std::optional<uint64_t> sigint_before_transfer;  // raised just before transfer k
  std::optional<uint64_t> sigint_before_sleep;     // raised just before sleep k
  std::optional<int> sigint_before_bind;           // raised just before bind n
  std::optional<int> sigint_after_open;            // raised as open n returns: the descriptor
                                                   // exists, the program does not have it yet
  std::optional<int> interrupt_signal;
  std::optional<uint64_t> stop_before_transfer;    // SIGSTOP just before transfer k: the program
                                                   // waits there until it is continued
  bool firmware_absent = false;   // the running firmware does not answer at its address
  // The firmware that Go or a reset starts in this run never answers at its
  // address (its vector table boots, but it does not run as it should); the
  // firmware that ran when the run began answers.
  bool new_firmware_silent = false;
  bool bootloader_silent = false;  // the system bootloader never answers
  std::optional<uint8_t> get_count_byte;  // the count byte the bootloader puts in its Get reply
  std::optional<uint8_t> refusal_byte;    // the byte a refused read (refuse=K) gives in place of 0x1F
  bool erase_hangs = false;  // an Extended Erase never finishes: the bootloader erases nothing and stays busy
  std::set<uint32_t> corrupt_reads;  // Read Memory delivers the byte at each of these flash addresses inverted

  // Parses a comma-separated list such as "nack=5,refuse=7,bootloader-silent".
  // Returns nothing and sets `error` when a token is not understood.
  static std::optional<Faults> Parse(std::string_view spec, std::string* error);

  // Adds the faults of `other` (later single values win).
  void Merge(const Faults& other);

  // The list in the form Parse takes.
  std::string ToString() const;

  // One line per fault kind, for usage texts.
  static const char* Help();
};

}  // namespace vboard
