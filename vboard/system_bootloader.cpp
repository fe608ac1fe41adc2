#include "system_bootloader.h"

#include <algorithm>

#include "board.h"
#include "memory_commands.h"
#include "service_commands.h"

namespace vboard {

namespace {

constexpr uint8_t kGet = 0x00;
constexpr uint8_t kGetVersion = 0x01;
constexpr uint8_t kGetId = 0x02;
constexpr uint8_t kReadoutUnprotect = 0x92;

// While flash is read-protected the bootloader serves Get, Get Version, Get
// ID and Readout Unprotect, and refuses every other command (AN4221, the
// bootloader's command set).
bool ServedWhileReadProtected(uint8_t opcode) {
  return opcode == kGet || opcode == kGetVersion || opcode == kGetId ||
         opcode == kReadoutUnprotect;
}

}  // namespace

Bootloader::Bootloader(Board& board) : board_(board) {
  Register(kGet, [this] { Get(); });
  RegisterMemoryCommands(*this);
  RegisterServiceCommands(*this);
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
  when_delivered_ = nullptr;
  if (awaiting_start_byte_) {
    // Until it has the baud rate from the start byte, it ignores the line.
    if (frame.size() == 1 && frame[0] == kStartByte) {
      awaiting_start_byte_ = false;
      Ack();
    }
    return true;
  }
  if (expect_) {
    const FrameHandler next = std::move(expect_);
    expect_ = nullptr;
    next(frame);
    return true;
  }
  // The bootloader takes a command as two bytes, whether they come in one
  // transfer or in two (the service commands send opcode and complement
  // separately); it answers once it has both.
  if (split_opcode_) {
    const uint8_t opcode = *split_opcode_;
    split_opcode_.reset();
    Dispatch(frame.size() == 1 && frame[0] == (opcode ^ 0xFFU), opcode);
    return true;
  }
  if (frame.size() == 1) {
    split_opcode_ = frame[0];
    return true;
  }
  Dispatch(ComplementOk(frame), frame[0]);
  return true;
}

void Bootloader::Dispatch(bool well_formed, uint8_t opcode) {
  const bool allowed = !board_.read_protected() || ServedWhileReadProtected(opcode);
  const auto command = well_formed && allowed ? commands_.find(opcode) : commands_.end();
  if (command == commands_.end()) {
    Nack();
  } else {
    command->second();
  }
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
  if (reply_.empty()) {
    RunWhenDelivered();
  }
  return true;
}

std::vector<uint8_t> Bootloader::TakeReply() {
  std::vector<uint8_t> sent;
  while (!Busy() && !reply_.empty()) {
    sent.insert(sent.end(), reply_.begin(), reply_.end());
    reply_.clear();
    RunWhenDelivered();  // may queue more, at once or after a busy time
  }
  return sent;
}

void Bootloader::WhenDelivered(CommandHandler next) { when_delivered_ = std::move(next); }

void Bootloader::RunWhenDelivered() {
  if (when_delivered_) {
    const CommandHandler next = std::move(when_delivered_);
    when_delivered_ = nullptr;
    next();
  }
}

void Bootloader::UseSerialLine() {
  serial_line_ = true;
  awaiting_start_byte_ = true;
}

void Bootloader::Reset() {
  expect_ = nullptr;
  reply_.clear();
  CloseBusyPeriod();
  split_opcode_.reset();
  when_delivered_ = nullptr;
  awaiting_start_byte_ = serial_line_;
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
  split_opcode_.reset();
  reply_.push_back(kNackByte);
}

void Bootloader::Send(std::span<const uint8_t> bytes) {
  reply_.insert(reply_.end(), bytes.begin(), bytes.end());
}

void Bootloader::Expect(FrameHandler next_frame) { expect_ = std::move(next_frame); }

void Bootloader::AwaitFrameOfLostCommand() {
  Expect([this](Frame) { Nack(); });
}

void Bootloader::BusyFor(uint64_t us) {
  CloseBusyPeriod();
  busy_from_us_ = board_.clock().NowUs();
  busy_until_us_ = busy_from_us_ + us;
}

uint64_t Bootloader::BusyElapsedUs() const {
  const uint64_t end = std::min(board_.clock().NowUs(), busy_until_us_);
  return end > busy_from_us_ ? end - busy_from_us_ : 0;
}

// Ends the current busy period where it stands (a reset cuts it short).
void Bootloader::CloseBusyPeriod() {
  busy_closed_us_ += BusyElapsedUs();
  busy_from_us_ = 0;
  busy_until_us_ = 0;
}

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

bool ComplementOk(Bootloader::Frame frame) {
  return frame.size() == 2 && frame[1] == (frame[0] ^ 0xFFU);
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
