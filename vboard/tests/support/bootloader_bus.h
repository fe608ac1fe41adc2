// A board in its system bootloader, driven transfer by transfer on the bus
// side through the board's own API: for the tests of the bootloader's frames,
// answers, busy periods and bus time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "faults.h"
#include "system_bootloader.h"

namespace board_testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kBase = 0x08000000;
inline constexpr uint8_t kAck = 0x79;
inline constexpr uint8_t kRefusal = 0x1F;

// The address frame of `address`: four bytes, most significant first, and their XOR.
inline Bytes AddressFrame(uint32_t address) {
  Bytes frame{static_cast<uint8_t>(address >> 24U), static_cast<uint8_t>(address >> 16U),
              static_cast<uint8_t>(address >> 8U), static_cast<uint8_t>(address)};
  frame.push_back(vboard::Xor(frame));
  return frame;
}

// Appends the XOR of all the bytes before it.
inline Bytes WithCheckByte(Bytes bytes) {
  bytes.push_back(vboard::Xor(bytes));
  return bytes;
}

// Write Memory's data frame: N (bytes - 1), the bytes, the check byte.
inline Bytes DataFrame(const Bytes& data) {
  Bytes frame{static_cast<uint8_t>(data.size() - 1)};
  frame.insert(frame.end(), data.begin(), data.end());
  return WithCheckByte(frame);
}

// A board whose transfers take no time, so that busy periods can be met to
// the microsecond; bus time has tests of its own.
inline vboard::BoardConfig WithoutBusTime() {
  vboard::BoardConfig config;
  config.bus_clock_hz = 0;
  return config;
}

class BootloaderBusTest : public ::testing::Test {
 protected:
  explicit BootloaderBusTest(const vboard::BoardConfig& config = WithoutBusTime())
      : board_(config, clock_) {
    board_.EnterBootloader();
    clock_.Advance(board_.config().boot_delay_us);
  }

  // One write transfer to the bootloader; false when it was not acknowledged.
  bool Send(const Bytes& frame) { return board_.Write(vboard::kBootloaderAddress, frame); }

  // One read of one byte; nothing when the read failed.
  std::optional<uint8_t> Answer() {
    Bytes byte(1);
    if (!board_.Read(vboard::kBootloaderAddress, byte)) return std::nullopt;
    return byte[0];
  }

  std::optional<Bytes> ReadBytes(std::size_t n) {
    Bytes bytes(n);
    if (!board_.Read(vboard::kBootloaderAddress, bytes)) return std::nullopt;
    return bytes;
  }

  // Sends each frame and reads the byte that answers it.
  std::vector<std::optional<uint8_t>> Exchange(const std::vector<Bytes>& frames) {
    std::vector<std::optional<uint8_t>> answers;
    for (const Bytes& frame : frames) {
      Send(frame);
      answers.push_back(Answer());
    }
    return answers;
  }

  // Faults of the board, as the runner's --fault takes them.
  void Fault(const std::string& spec) {
    std::string error;
    const auto faults = vboard::Faults::Parse(spec, &error);
    ASSERT_TRUE(faults) << error;
    board_.faults().Merge(*faults);
  }

  vboard::Clock clock_;
  vboard::Board board_;
};

}  // namespace board_testing
