// One I2C transfer as a recording of the kernel's trace events and the
// virtual board's transcript both show it. Through i2c-dev every plain read()
// or write() is one transfer of one message, which moves every byte or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard::trace {

enum class Direction { kWrite, kRead };

struct BusTransfer {
  Direction direction = Direction::kWrite;
  uint16_t address = 0;          // 7-bit address
  std::size_t length = 0;        // bytes to move
  std::vector<uint8_t> bytes{};  // the bytes moved, as far as shown; none for a failed read
  bool all_bytes_shown = true;   // false: the line showed only the first bytes
  bool acknowledged = true;      // false: the transfer failed (nobody acknowledged)
  int error = 0;                 // the failure's errno, when shown
  int messages = 1;              // messages in its transfer; more is a combined transfer
  int line = 0;                  // where it starts in its file, from 1
  uint64_t start_us = 0;         // recording: time of the request
  uint64_t end_us = 0;           // recording: time of the result
  uint64_t pause_before_us = 0;  // transcript: pauses asked for since the transfer before
};

// "write @0x41 31 ce", "read @0x41 1: 79", "read @0x41 1 not acknowledged",
// "write @0x41 ff 45 20 32 2e 30 20 4e ... (258 bytes)".
std::string Describe(const BusTransfer& transfer);

// The same kind of transfer: direction, address and messages per transfer.
bool SameKind(const BusTransfer& a, const BusTransfer& b);

// Nothing that both show tells them apart: kind, length, outcome and every
// byte that both lines show.
bool Same(const BusTransfer& a, const BusTransfer& b);

}  // namespace vboard::trace
