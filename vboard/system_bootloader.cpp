#include "system_bootloader.h"

#include "board.h"
#include "memory_commands.h"

namespace vboard {

namespace {

constexpr uint8_t kGet = 0x00;

}  // namespace

Bootloader::Bootloader(Board& board) : board_(board) {
  Register(kGet, [this] { Get(); });
  RegisterMemoryCommands(*this);
}

void Bootloader::Register(uint8_t opcode, CommandHandler handler) {
  commands_[opcode] = std::move(handler);
}

const std::vector<uint8_t>& Bootloader::ReportedCommands() {
  // Get, Get Version, Get ID, Read Memory, Go, Write Memory, Extended Erase,
  // Write Protect, Write Unprotect, Readout Protect, Readout Unprotect.
  static const std::vector<uint8_t> kCommands{0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                              0x44, 0x63, 0x73, 0x82, 0x92};
  return kCommands;
}

bool Bootloader::Busy() const { return board_.clock().NowUs() < busy_until_us_; }

bool Bootloader::OnWrite(Frame frame) {
  if (Busy()) {
    return false;
  }
  reply_.clear();  // a new frame supersedes whatever was left unread
  if (expect_) {
    const FrameHandler next = std::move(expect_);
    expect_ = nullptr;
    next(frame);
    return true;
  }
  const bool command_frame = frame.size() == 2 && frame[1] == (frame[0] ^ 0xFFU);
  const auto command = command_frame ? commands_.find(frame[0]) : commands_.end();
  if (command == commands_.end()) {
    Nack();
  } else {
    command->second();
  }
  return true;
}

bool Bootloader::OnRead(std::span<uint8_t> out) {
  if (Busy() || reply_.empty()) {
    return false;
  }
  for (uint8_t& byte : out) {
    // Past the end of its reply the bootloader leaves the data line high.
    if (reply_.empty()) {
      byte = 0xFF;
    } else {
      byte = reply_.front();
      reply_.pop_front();
    }
  }
  return true;
}

void Bootloader::Reset() {
  expect_ = nullptr;
  reply_.clear();
  busy_until_us_ = 0;
}

void Bootloader::RefuseFrame() {
  Reset();
  reply_.push_back(kNackByte);
}

void Bootloader::RefuseRead(std::span<uint8_t> out) {
  Reset();
  for (uint8_t& byte : out) byte = 0xFF;
  if (!out.empty()) out[0] = kNackByte;
}

void Bootloader::Ack() { reply_.push_back(kAckByte); }

void Bootloader::Nack() {
  expect_ = nullptr;
  reply_.push_back(kNackByte);
}

void Bootloader::Send(std::span<const uint8_t> bytes) {
  reply_.insert(reply_.end(), bytes.begin(), bytes.end());
}

void Bootloader::Expect(FrameHandler next_frame) { expect_ = std::move(next_frame); }

void Bootloader::AwaitFrameOfLostCommand() {
  Expect([this](Frame) { Nack(); });
}

void Bootloader::BusyFor(uint64_t us) { busy_until_us_ = board_.clock().NowUs() + us; }

// Get: ACK, the count byte N, the version and the N opcodes that follow it
// less one, and a closing ACK.
void Bootloader::Get() {
  const std::vector<uint8_t>& opcodes = ReportedCommands();
  Ack();
  const auto count = static_cast<uint8_t>(opcodes.size());
  const std::optional<uint8_t> forced = board_.faults().get_count_byte;
  reply_.push_back(forced ? *forced : count);
  reply_.push_back(board_.config().bootloader_version);
  Send(opcodes);
  Ack();
}

uint8_t Xor(Bootloader::Frame bytes) {
  uint8_t check = 0;
  for (const uint8_t byte : bytes) check ^= byte;
  return check;
}

bool ParseAddressFrame(Bootloader::Frame frame, uint32_t* address) {
  if (frame.size() != 5 || Xor(frame.first(4)) != frame[4]) {
    return false;
  }
  *address = static_cast<uint32_t>(frame[0]) << 24U | static_cast<uint32_t>(frame[1]) << 16U |
             static_cast<uint32_t>(frame[2]) << 8U | frame[3];
  return true;
}

}  // namespace vboard
