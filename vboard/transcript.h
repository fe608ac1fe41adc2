// What a program did on the virtual board: every transfer, bind, flush,
// open, close and sleep, in order, with the board's time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct Event {
  // kProbe: an SMBus quick command or receive byte (I2C_SMBUS), a transfer
  // of its own on the bus.
  enum class Kind { kOpen, kBind, kIoctl, kWrite, kRead, kProbe, kFlush, kClose, kSleep, kSignal };

  Kind kind{};
  uint64_t time_us = 0;
  int fd = -1;
  uint8_t address = 0;          // write, read, probe: the address the descriptor is bound to
  bool reading = false;         // probe: the direction of its address byte
  std::vector<uint8_t> bytes{};  // write: bytes sent; read: bytes delivered
  uint64_t amount = 0;          // read, probe: bytes asked; sleep: microseconds; flush: queue; bind: address asked;
                                // ioctl: the request; signal: its number
  uint64_t actual_us = 0;       // sleep in real time: how long it really took
  uint64_t bus_ns = 0;          // write, read: its bits on the wire at the bus clock
  uint64_t stretched_us = 0;    // write, read: how long the device held the clock low
  long result = 0;              // the call's return value
  int error = 0;                // errno when the call failed
  std::string path{};           // open: the path
};

class Transcript {
 public:
  void Add(Event event) { events_.push_back(std::move(event)); }
  void Clear() { events_.clear(); }
  void Reserve(std::size_t events) { events_.reserve(events); }
  const std::vector<Event>& events() const { return events_; }

  // Only the events of one kind, in order.
  std::vector<Event> Of(Event::Kind kind) const;

  // Sum of all sleeps, in microseconds.
  uint64_t TotalSleepUs() const;

  // Sums over all transfers: bus time (nanoseconds), clock held low by the
  // device (microseconds).
  uint64_t TotalBusNs() const;
  uint64_t TotalStretchedUs() const;

  // How many bytes of a transfer its line shows unless asked for all (0).
  static constexpr std::size_t kShownBytes = 16;

  // One line per event, e.g. "[    0.010000] write fd 4 @0x15 fe 01 fe -> 3 (bus 380 us)",
  // "probe fd 4 @0x15 quick write -> 0 (bus 110 us)", "probe fd 4 @0x15 read byte -> 0: ff";
  // a longer transfer shows its first `shown_bytes` and its count; a
  // transfer ends with its bus time, and the time the device held the clock
  // when it did.
  std::string ToText(std::size_t shown_bytes = kShownBytes) const;

  static std::string Describe(const Event& event, std::size_t shown_bytes = kShownBytes);

 private:
  std::vector<Event> events_;
};

// "ENXIO" for ENXIO and so on; the number for others.
std::string ErrorName(int error);

// ENXIO for "ENXIO", for the names that ErrorName gives; nothing for others.
std::optional<int> ErrorNumber(std::string_view name);

// "SIGINT" for SIGINT, for the signals the board raises; the number for others.
std::string SignalName(int signal);

// SIGINT for "INT" (or "SIGINT"), SIGTERM, SIGHUP, SIGPIPE; nothing for others.
std::optional<int> SignalNumber(std::string_view name);

// "fe 01 fe".
std::string HexBytes(const std::vector<uint8_t>& bytes, std::size_t limit = 0);

}  // namespace vboard
