// The time an I2C transfer takes on the wire. Every part of a transfer is
// counted in bit times of the bus clock (SCL): the START condition, the
// address byte (7-bit address and R/W) and its acknowledge bit, 8 bits and an
// acknowledge bit for every byte that moves, and the STOP condition. A START
// or STOP takes about one bit time with its set-up and hold times (at 100 kHz
// tHD;STA 4.0 us + tSU;STA 4.7 us, tSU;STO 4.0 us + bus free 4.7 us).
#pragma once

#include <cstdint>

namespace vboard {

inline constexpr uint32_t kStandardModeHz = 100000;  // the I2C bus clock of standard mode
inline constexpr uint32_t kFastModeHz = 400000;      // fast mode, where every device allows it

inline constexpr uint64_t kStartBits = 1;
inline constexpr uint64_t kAddressBits = 8;       // 7-bit address and R/W
inline constexpr uint64_t kAcknowledgeBits = 1;
inline constexpr uint64_t kBitsPerByte = 9;       // 8 data bits and the acknowledge bit
inline constexpr uint64_t kStopBits = 1;

// Nanoseconds of `bits` bit times at `clock_hz`; none on a bus without
// clock (0), where transfers take no time.
inline uint64_t BitsNs(uint64_t bits, uint32_t clock_hz) {
  return clock_hz == 0 ? 0 : bits * 1000000000U / clock_hz;
}

// The bits up to the device's acknowledge bit of the address: START and the
// address byte. A busy device may hold the clock low before that bit.
inline constexpr uint64_t kAddressPhaseBits = kStartBits + kAddressBits;

// The bits from that acknowledge bit to the end: the bit itself, 9 bits for
// every byte that moves when the address was acknowledged, and STOP.
inline uint64_t BitsAfterAddress(uint64_t bytes, bool acknowledged) {
  return kAcknowledgeBits + (acknowledged ? kBitsPerByte * bytes : 0) + kStopBits;
}

}  // namespace vboard
