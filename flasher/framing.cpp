#include "framing.h"

#include <termios.h>
#include <unistd.h>

#include <array>

#include "bootloader.h"
#include "pause.h"
#include "print.h"

namespace {

bool command_unanswered = false;

}  // namespace

bool CommandUnanswered() { return command_unanswered; }

namespace framing {
namespace {

void NoteUnanswered() { command_unanswered = true; }

}  // namespace

int WriteFrame(std::span<const uint8_t> frame) {
  return static_cast<int>(write(sysBootloaderFd.load(), frame.data(), frame.size()));
}

int WriteByteAndComplement(uint8_t byte) {
  const std::array<uint8_t, 2> frame{byte, Complement(byte)};
  return WriteFrame(frame);
}

int WriteAddressFrame(uint32_t address) {
  std::array<uint8_t, 5> frame{
      static_cast<uint8_t>(address >> 24U), static_cast<uint8_t>(address >> 16U),
      static_cast<uint8_t>(address >> 8U), static_cast<uint8_t>(address), 0};
  frame[4] = static_cast<uint8_t>(GetCheckSum(frame.data(), 4));
  return WriteFrame(frame);
}

void FlushInput() { static_cast<void>(tcflush(sysBootloaderFd.load(), TCIFLUSH)); }

void FlushOutput() { static_cast<void>(tcflush(sysBootloaderFd.load(), TCOFLUSH)); }

ByteRead ReadByte() {
  uint8_t byte = 0;
  const ssize_t count = read(sysBootloaderFd.load(), &byte, 1);
  return ByteRead{count > 0, byte};
}

ByteRead PollForByte(uint32_t pause_us) {
  ByteRead reply = ReadByte();
  for (int retries = 0; !reply.received && retries < kPolledAckRetries; ++retries) {
    Pause(pause_us);
    reply = ReadByte();
  }
  if (!reply.received) {
    NoteUnanswered();
  }
  return reply;
}

ByteRead ReadReplyByte() {
  const ByteRead reply = ReadByte();
  if (!reply.received) {
    NoteUnanswered();
  }
  return reply;
}

int ReadReply(std::span<uint8_t> into) {
  const auto count = static_cast<int>(read(sysBootloaderFd.load(), into.data(), into.size()));
  if (count <= 0) {
    NoteUnanswered();
  }
  return count;
}

int ExpectAck(int no_reply_code, int refusal_code) {
  const ByteRead reply = ReadReplyByte();
  if (!reply.received) {
    return no_reply_code;
  }
  return reply.byte == kAck ? 0 : refusal_code;
}

int AwaitAck(uint32_t pause_us, int timeout_code, int refusal_code) {
  const ByteRead reply = PollForByte(pause_us);
  if (!reply.received) {
    return timeout_code;
  }
  if (reply.byte != kAck) {
    Print("no ack %x\n", reply.byte);
    return refusal_code;
  }
  return 0;
}

}  // namespace framing
