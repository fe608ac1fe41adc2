// The framing rules of the bootloader protocol, written once; every command
// of the client is built from these.
#pragma once

#include <cstdint>
#include <span>

namespace framing {

// What one read of one byte from the bootloader gave.
struct ByteRead {
  bool received;  // false: the read gave no byte (nothing answered)
  uint8_t byte;
};

// One write on the bootloader channel, which is one I2C write transfer of all
// the bytes: a frame always leaves in a write of its own. Returns the write's
// result.
int WriteFrame(std::span<const uint8_t> frame);

// What follows an opcode, or a count byte, on the wire.
constexpr uint8_t Complement(uint8_t byte) { return static_cast<uint8_t>(byte ^ 0xFFU); }

// A byte and its complement, in one write of two bytes: the command frame of
// every command, and the count frame of Read Memory.
int WriteByteAndComplement(uint8_t byte);

// The four address bytes, most significant first, and their check byte, in
// one write of five bytes.
int WriteAddressFrame(uint32_t address);

// Discards received-but-unread input (effective on a serial line only; on an
// i2c-dev descriptor the request fails and changes nothing).
void FlushInput();

// Discards output not yet sent (likewise effective on a serial line only).
void FlushOutput();

// One read of one byte, once, with no retry.
ByteRead ReadByte();

// Polled wait for a byte: a first read, then at most 200 more reads, each
// after a pause of `pause_us`. No pause before the first read, none after
// the last. A wait that finds nothing notes the command unanswered.
ByteRead PollForByte(uint32_t pause_us);

// A read of a command's reply or data, once: the byte, or the bytes in one
// read transfer (the read's result). One that brings nothing notes the
// command unanswered (CommandUnanswered), as the polled wait and the single
// ACK read do.
ByteRead ReadReplyByte();
int ReadReply(std::span<uint8_t> into);

// Single ACK read: 0 on the ACK, `no_reply_code` when nothing was read,
// `refusal_code` for any other byte. Prints nothing.
int ExpectAck(int no_reply_code, int refusal_code);

// Polled ACK wait: 0 on the ACK, `timeout_code` (silently) when the retries
// run out, `refusal_code` after the line "no ack %x" with the refusing byte.
int AwaitAck(uint32_t pause_us, int timeout_code, int refusal_code);

}  // namespace framing
