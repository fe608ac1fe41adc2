// The service commands (Get Version, Get ID, Write Unprotect, Readout
// Unprotect) and the serial-line bootloader channel.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <span>

#include "bootloader.h"
#include "framing.h"
#include "pause.h"
#include "print.h"

namespace {

// The service commands send opcode and complement as two one-byte writes.
// Get Version and Get ID pause between and after them as the device needs;
// the unprotect commands send each byte with SendByte and its own pause.
struct SplitCommand {
  uint8_t opcode = 0;
  uint32_t pause_between_us = 0;
  uint32_t pause_after_us = 0;
};

constexpr SplitCommand kGetVersion{.opcode = 0x01, .pause_between_us = 10000,
                                   .pause_after_us = 50000};
constexpr SplitCommand kGetId{.opcode = 0x02, .pause_between_us = 1000, .pause_after_us = 10000};
// Get ID read whole sends its command frame as every command of an update
// does, and gives the bootloader the time Get has before its first read.
constexpr uint32_t kProductIdReplyPauseUs = 10000;
constexpr uint8_t kWriteUnprotectOpcode = 0x73;
constexpr uint8_t kReadoutUnprotectOpcode = 0x92;
constexpr uint32_t kUnprotectPauseUs = 10000;   // after the second byte
constexpr uint32_t kWriteUnprotectWaitPauseUs = 10000;

constexpr uint8_t kStartByte = 0x7F;
constexpr uint32_t kStartWaitPauseUs = 1000;

constexpr std::size_t kUartChunk = 8;
// A chunk of 8 bytes takes 2.3 ms on the line at 38400 baud with 11 bits a
// byte (start, 8 data, parity, stop); the output flush that follows must not
// find any of it still waiting to be sent.
constexpr uint32_t kUartChunkOnLineUs = 3000;
constexpr uint32_t kUartChunkRestUs = 5000;

// Starts a command with an input flush, then its two one-byte writes.
void WriteSplitCommand(const SplitCommand& command) {
  framing::FlushInput();
  const std::array<uint8_t, 1> opcode{command.opcode};
  const std::array<uint8_t, 1> complement{framing::Complement(command.opcode)};
  framing::WriteFrame(opcode);
  Pause(command.pause_between_us);
  framing::WriteFrame(complement);
  Pause(command.pause_after_us);
}

// Starts an unprotect command: input flush, opcode and complement, the
// pause, and the first answer. Returns 0 on the ACK, -1 when no byte came,
// -2 for a refusal.
int StartUnprotectCommand(uint8_t opcode) {
  framing::FlushInput();
  SendByte(opcode);
  SendByte(framing::Complement(opcode));
  Pause(kUnprotectPauseUs);
  return framing::ExpectAck(-1, -2);
}

// Get Version and Get ID: the ACK and count byte, then the count's bytes in
// one read, of which only the first is used. A count byte asks for at most
// 255, which the buffer holds. A read that gives no byte leaves `kept` as it
// was and fails: there is no first byte to report.
int ReceiveCountedReply(uint8_t* kept) {
  const int count = ReceiveByteNum();
  if (count <= 0) {
    return -1;
  }
  std::array<uint8_t, 255> reply{};
  const std::size_t wanted = std::min(static_cast<std::size_t>(count), reply.size());
  const ssize_t received = read(sysBootloaderFd.load(), reply.data(), wanted);
  if (received <= 0) {
    return -1;
  }
  *kept = reply[0];
  return reply[0];
}

uint64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000U + static_cast<uint64_t>(now.tv_nsec) / 1000U;
}

// The second reply of Readout Unprotect, which comes when the device has
// erased its flash: reads back to back until one gives a byte or the wait
// runs out on the monotonic clock.
framing::ByteRead AwaitMassErase() {
  const uint64_t start = MonotonicUs();
  for (;;) {
    const framing::ByteRead reply = framing::ReadByte();
    if (reply.received || MonotonicUs() - start >= kReadoutUnprotectWaitUs) {
      return reply;
    }
  }
}

}  // namespace

int GetVerReadProtection() {
  WriteSplitCommand(kGetVersion);
  return ReceiveCountedReply(&blVersion);
}

int GetID() {
  WriteSplitCommand(kGetId);
  return ReceiveCountedReply(&chipID);
}

int GetProductId() {
  framing::FlushInput();
  framing::WriteByteAndComplement(kGetId.opcode);
  Pause(kProductIdReplyPauseUs);
  if (const int failed = framing::ExpectAck(kProductIdNoReply, kProductIdRefused)) {
    return failed;
  }
  const framing::ByteRead count = framing::ReadReplyByte();
  if (!count.received) {
    return kProductIdNoCount;
  }
  // N + 1 bytes follow; an STM32 sends N = 1, the two bytes of its ID.
  std::array<uint8_t, 256> id{};
  const auto wanted = static_cast<std::size_t>(count.byte) + 1U;
  const int received = framing::ReadReply(std::span(id).first(wanted));
  if (wanted < 2 || received < static_cast<int>(wanted)) {
    return kProductIdReplyShort;
  }
  if (const int failed = framing::ExpectAck(kProductIdNoClosingAck, kProductIdClosingRefused)) {
    return failed;
  }
  return static_cast<int>(static_cast<unsigned>(id[0]) << 8U | id[1]);
}

int WriteUnprotect() {
  if (const int failed = StartUnprotectCommand(kWriteUnprotectOpcode)) {
    return failed;
  }
  return framing::AwaitAck(kWriteUnprotectWaitPauseUs, -5, -6);
}

int ReadoutUnprotect() {
  if (const int failed = StartUnprotectCommand(kReadoutUnprotectOpcode)) {
    return failed;
  }
  const framing::ByteRead second = AwaitMassErase();
  if (!second.received) {
    return kReadoutUnprotectTimedOut;
  }
  if (second.byte != kAck) {
    Print("no ack erase failed %x\n", static_cast<unsigned>(second.byte));
    return -3;
  }
  PrintLine("readout unprotect success, mem erased ");
  return 0;
}

int OpenUart(const char* path) {
  sysBootloaderFd.store(kChannelOpening);
  const int opened = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int fd = AdoptBootloaderChannel(opened);
  if (opened < 0) {
    perror(path);
    Print("%s open failed\n", path);
    return -1;
  }
  if (fd < 0) {
    return -1;  // an interrupt came before the descriptor was stored; it is closed
  }
  Print("Serial open: %d\n", fd);
  static_cast<void>(ioctl(fd, TIOCEXCL));
  termios attributes{};
  static_cast<void>(tcgetattr(fd, &attributes));
  // 38400 baud, 8 data bits with even parity (PARODD clear) and one stop
  // bit: the STM32 serial bootloader frames its bytes 8E1. Modem control
  // lines ignored, RTS/CTS flow control.
  attributes.c_cflag = B38400 | CS8 | PARENB | CREAD | CLOCAL | CRTSCTS;
  attributes.c_oflag = 0;
  attributes.c_lflag = 0;
  // The input modes stay as found, except those that would change or
  // swallow the bootloader's bytes: a line with the usual defaults turns
  // 0x0d into 0x0a (ICRNL) and takes 0x11 and 0x13 for flow control (IXON),
  // and both appear in its replies.
  attributes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IUCLC | IXON | IXOFF | IXANY);
  framing::FlushInput();
  static_cast<void>(tcsetattr(fd, TCSANOW, &attributes));
  return fd;
}

int Start() {
  SendByte(kStartByte);
  const framing::ByteRead reply = framing::PollForByte(kStartWaitPauseUs);
  if (!reply.received) {
    PrintLine("start error, ACK timeout");
    return -5;
  }
  if (reply.byte != kAck) {
    Print("error starting bootloader no ACK  %d\n", static_cast<int>(reply.byte));
    return -6;
  }
  PrintLine("started");
  return 0;
}

void UartSend(const uint8_t* data, uint8_t count) {
  for (std::size_t offset = 0; offset < count; offset += kUartChunk) {
    const std::size_t chunk = std::min(kUartChunk, count - offset);
    framing::WriteFrame(std::span<const uint8_t>(data + offset, chunk));
    Pause(kUartChunkOnLineUs);
    framing::FlushOutput();
    Pause(kUartChunkRestUs);
  }
}
