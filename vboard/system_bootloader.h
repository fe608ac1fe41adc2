// The microcontroller's STM32 system-memory bootloader as it speaks on I2C
// (ST AN4221): a command frame (opcode and complement) is answered with ACK
// 0x79 or refusal 0x1f, each further frame of the command is checked
// (length, check byte, address) and answered the same way, and while the
// bootloader erases or programs it is busy: it does not acknowledge its
// address, or it holds the bus clock until it is done (board.h). While flash
// is read-protected it serves only Get, Get Version, Get ID and Readout
// Unprotect.
// The same engine answers on a serial line (AN3155, see serial_board.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vboard {

class Board;

// Where the bootloader of the board's own part answers (each part answers at
// its own: BoardConfig::bootloader_address).
inline constexpr uint8_t kBootloaderAddress = 0x41;
inline constexpr uint8_t kAckByte = 0x79;
inline constexpr uint8_t kNackByte = 0x1F;
inline constexpr uint8_t kStartByte = 0x7F;  // opens the exchange on a serial line

class Bootloader {
 public:
  using Frame = std::span<const uint8_t>;
  using FrameHandler = std::function<void(Frame)>;
  using CommandHandler = std::function<void()>;

  explicit Bootloader(Board& board);

  // The bus side. A false result is a transfer the bootloader did not
  // acknowledge (busy, or nothing to send).
  bool OnWrite(Frame frame);
  bool OnRead(std::span<uint8_t> out);

  // Forgets a command in progress and whatever was not read yet.
  void Reset();

  // A frame (or read) that the bootloader refuses whatever it holds: it
  // answers 0x1f and waits for a new command.
  void RefuseFrame();
  void RefuseRead(std::span<uint8_t> out);

  // For the commands: queue bytes for the master to read, wait for the next
  // frame of the command, and be busy (no acknowledge) for a while.
  void Ack();
  void Nack();  // also abandons the command
  void Send(std::span<const uint8_t> bytes);
  void Expect(FrameHandler next_frame);

  // Whether a command is under way and its next frame is awaited. A board
  // saved in that state comes back awaiting a frame it can only refuse: the
  // program that started the command is gone, and whatever arrives next is
  // not the frame the command needs.
  bool AwaitsFrame() const { return static_cast<bool>(expect_); }
  void AwaitFrameOfLostCommand();
  void BusyFor(uint64_t us);
  bool Busy() const;
  uint64_t busy_until_us() const { return busy_until_us_; }
  // Time spent busy so far (erasing, programming, rewriting option bytes).
  uint64_t BusyUs() const { return busy_closed_us_ + BusyElapsedUs(); }

  // Whether a read now would get bytes: not busy, and something to send.
  bool HasReply() const { return !Busy() && !reply_.empty(); }

  void Register(uint8_t opcode, CommandHandler handler);

  // Runs `next` once the master has taken every byte queued so far (read it
  // on I2C, or had it sent on a serial line): what a command does after an
  // answer, such as a busy time and a second answer, starts only then.
  void WhenDelivered(CommandHandler next);

  // A bootloader on a serial line (AN3155) first waits for the start byte
  // 0x7f, from which it takes the baud rate, ignores everything before it
  // and answers it with ACK; so again after every reset.
  void UseSerialLine();

  // On a serial line: the bytes that the bootloader sends now, in order;
  // nothing while it is busy.
  std::vector<uint8_t> TakeReply();

  // Opcodes that Get reports, in order.
  static const std::vector<uint8_t>& ReportedCommands();

  Board& board() { return board_; }

 private:
  void Get();
  uint64_t BusyElapsedUs() const;
  void CloseBusyPeriod();
  void Dispatch(bool well_formed, uint8_t opcode);
  void RunWhenDelivered();

  Board& board_;
  std::map<uint8_t, CommandHandler> commands_;
  FrameHandler expect_;
  std::deque<uint8_t> reply_;
  uint64_t busy_from_us_ = 0;
  uint64_t busy_until_us_ = 0;
  uint64_t busy_closed_us_ = 0;  // busy time of the periods before the current one
  std::optional<uint8_t> split_opcode_;  // an opcode that came alone; its complement is due
  CommandHandler when_delivered_;
  bool serial_line_ = false;
  bool awaiting_start_byte_ = false;
};

// Frame checks shared by the commands: the 32-bit address of an address frame
// (four bytes, most significant first, and their XOR), when it is well formed.
bool ParseAddressFrame(Bootloader::Frame frame, uint32_t* address);
uint8_t Xor(Bootloader::Frame bytes);
// Two bytes, the second the complement of the first: a command frame, the
// count frame of Read Memory.
bool ComplementOk(Bootloader::Frame frame);

}  // namespace vboard
