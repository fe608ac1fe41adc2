// The memory commands of the system bootloader: Read Memory, Write Memory,
// Extended Erase and Go, each built from the framing rules. Every frame
// leaves in a write of its own; the pauses between the steps are the
// device's time to answer and are part of the protocol as we speak it.
// The results of the input flush and of the writes are not tested: a write
// that did not arrive shows as a missing or wrong ACK at the next read.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "bootloader.h"
#include "framing.h"
#include "pause.h"
#include "print.h"

namespace {

constexpr uint8_t kReadMemoryOpcode = 0x11;
constexpr uint8_t kWriteMemoryOpcode = 0x31;
constexpr uint8_t kExtendedEraseOpcode = 0x44;
constexpr uint8_t kGoOpcode = 0x21;

// Pauses of Read Memory, in microseconds.
constexpr uint32_t kReadAfterCommandUs = 10000;
constexpr uint32_t kReadAfterAddressUs = 500;
constexpr uint32_t kReadBeforeCountUs = 500;
constexpr uint32_t kReadAfterCountUs = 500;
constexpr uint32_t kReadAckPollUs = 10000;

// Pauses of Write Memory: the bootloader takes the command frame quicker,
// and programming needs its 11 ms before the first poll, then 1 ms steps.
constexpr uint32_t kWriteAfterCommandUs = 500;
constexpr uint32_t kWriteAfterAddressUs = 500;
constexpr uint32_t kWriteAfterDataUs = 11000;
constexpr uint32_t kWriteAckPollUs = 1000;

// Pauses of Extended Erase: 50 ms for every listed page, in one sleep.
constexpr uint32_t kEraseAfterCommandUs = 10000;
constexpr uint32_t kEraseAfterPageCountUs = 1000;
constexpr uint32_t kEraseAfterListPerPageUs = 50000;
constexpr uint32_t kEraseAfterSpecialUs = 50000;
constexpr uint32_t kEraseAckPollUs = 10000;

// Pauses of Go.
constexpr uint32_t kGoAfterCommandUs = 10000;
constexpr uint32_t kGoAfterAddressUs = 10000;
constexpr uint32_t kGoAckPollUs = 10000;

// Frame buffers: the data frame of Write Memory and the frames of Extended
// Erase are assembled on the stack in buffers of these sizes.
constexpr std::size_t kWriteFrameBuffer = 1024;
constexpr std::size_t kEraseFrameBuffer = 1000;
static_assert(kMemMaxTransferBytes + 2 <= static_cast<int>(kWriteFrameBuffer));
static_assert(2 * kMemMaxErasePages + 1 <= static_cast<int>(kEraseFrameBuffer));

bool TransferSizeOk(int n) { return n >= 1 && n <= kMemMaxTransferBytes; }

// A byte count travels as n - 1 in one byte.
uint8_t CountByte(int n) { return static_cast<uint8_t>(n - 1); }

uint8_t HighByte(uint16_t value) { return static_cast<uint8_t>(value >> 8U); }
uint8_t LowByte(uint16_t value) { return static_cast<uint8_t>(value); }

uint8_t CheckByte(std::span<const uint8_t> bytes) {
  return static_cast<uint8_t>(GetCheckSum(bytes.data(), static_cast<int>(bytes.size())));
}

// A 16-bit value, high byte first, and their check byte: the page-count
// frame and the special-erase frame.
int WriteWordFrame(uint16_t value) {
  std::array<uint8_t, 3> frame{HighByte(value), LowByte(value), 0};
  frame[2] = CheckByte(std::span(frame).first(2));
  return framing::WriteFrame(frame);
}

}  // namespace

namespace {

// Read Memory's steps; `logged` prints its "mem data read" line and the
// "no ack" line of its polled wait, as the log shows them.
int ReadMemoryExchange(uint32_t address, uint8_t* buffer, int n, bool logged) {
  if (!TransferSizeOk(n)) {
    return kMemOutOfRange;
  }
  framing::FlushInput();
  framing::WriteByteAndComplement(kReadMemoryOpcode);
  Pause(kReadAfterCommandUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToCommand, kMemCommandRefused)) {
    return failed;
  }
  framing::WriteAddressFrame(address);
  Pause(kReadAfterAddressUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToSecondFrame, kMemSecondFrameRefused)) {
    return failed;
  }
  Pause(kReadBeforeCountUs);
  framing::WriteByteAndComplement(CountByte(n));
  Pause(kReadAfterCountUs);
  const framing::ByteRead final_ack = framing::PollForByte(kReadAckPollUs);
  if (!final_ack.received) {
    return kMemFinalAckTimeout;
  }
  if (final_ack.byte != kAck) {
    if (logged) {
      Print("no ack %x\n", static_cast<unsigned>(final_ack.byte));
    }
    return kMemFinalAckRefused;
  }
  // The whole payload in one read transfer, straight into the caller's buffer.
  const int received = framing::ReadReply(std::span(buffer, static_cast<std::size_t>(n)));
  if (logged) {
    Print("mem data read %d, %d\n", n, received);
  }
  return received < n ? kMemDataReadShort : n;
}

}  // namespace

int ReadMemory(uint32_t address, uint8_t* buffer, int n) {
  return ReadMemoryExchange(address, buffer, n, true);
}

int ReadMemoryQuietly(uint32_t address, uint8_t* buffer, int n) {
  return ReadMemoryExchange(address, buffer, n, false);
}

int WriteMemory(uint32_t address, const uint8_t* data, int n) {
  if (!TransferSizeOk(n)) {
    return kMemOutOfRange;
  }
  framing::FlushInput();
  framing::WriteByteAndComplement(kWriteMemoryOpcode);
  Pause(kWriteAfterCommandUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToCommand, kMemCommandRefused)) {
    return failed;
  }
  framing::WriteAddressFrame(address);
  Pause(kWriteAfterAddressUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToSecondFrame, kMemSecondFrameRefused)) {
    return failed;
  }
  // Data frame: n - 1, the data, and the check byte of all that precedes it.
  const auto length = static_cast<std::size_t>(n);
  std::array<uint8_t, kWriteFrameBuffer> frame{};
  frame[0] = CountByte(n);
  std::copy(data, data + length, frame.begin() + 1);
  frame[length + 1] = CheckByte(std::span(frame).first(length + 1));
  framing::WriteFrame(std::span(frame).first(length + 2));
  Pause(kWriteAfterDataUs);
  if (const int failed =
          framing::AwaitAck(kWriteAckPollUs, kMemFinalAckTimeout, kMemFinalAckRefused)) {
    return failed;
  }
  return 0;
}

int ExtendedEraseMemory(const uint16_t* pages, int count) {
  if (count > kMemMaxErasePages) {
    return kMemOutOfRange;
  }
  framing::FlushInput();
  framing::WriteByteAndComplement(kExtendedEraseOpcode);
  Pause(kEraseAfterCommandUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToCommand, kMemCommandRefused)) {
    return failed;
  }
  if (count <= 0) {
    // Special erase: the bootloader's own code (0xffff mass erase) in place
    // of a page count, and no single ACK read: the polled wait covers it.
    WriteWordFrame(pages[0]);
    Pause(kEraseAfterSpecialUs);
  } else {
    WriteWordFrame(static_cast<uint16_t>(count - 1));
    Pause(kEraseAfterPageCountUs);
    if (const int failed = framing::ExpectAck(kMemNoReplyToSecondFrame, kMemSecondFrameRefused)) {
      return failed;
    }
    // Page-list frame: each page number high byte first, then the check byte.
    const auto listed = static_cast<std::size_t>(count);
    std::array<uint8_t, kEraseFrameBuffer> frame{};
    for (std::size_t i = 0; i < listed; ++i) {
      frame[2 * i] = HighByte(pages[i]);
      frame[2 * i + 1] = LowByte(pages[i]);
    }
    frame[2 * listed] = CheckByte(std::span(frame).first(2 * listed));
    framing::WriteFrame(std::span(frame).first(2 * listed + 1));
    // One sleep, over a second for a batch of 40 or more.
    Pause(kEraseAfterListPerPageUs * static_cast<uint32_t>(count));
  }
  if (const int failed =
          framing::AwaitAck(kEraseAckPollUs, kMemFinalAckTimeout, kMemFinalAckRefused)) {
    return failed;
  }
  return 0;
}

int GoCommand(uint32_t address) {
  framing::FlushInput();
  framing::WriteByteAndComplement(kGoOpcode);
  Pause(kGoAfterCommandUs);
  if (const int failed = framing::ExpectAck(kMemNoReplyToCommand, kMemCommandRefused)) {
    return failed;
  }
  framing::WriteAddressFrame(address);
  Pause(kGoAfterAddressUs);
  // No single ACK read after the address: the polled wait takes its place.
  if (const int failed =
          framing::AwaitAck(kGoAckPollUs, kMemFinalAckTimeout, kMemFinalAckRefused)) {
    return failed;
  }
  return 0;
}
