#include "board.h"

#include <algorithm>
#include <array>

namespace vboard {

namespace {

constexpr std::array<uint8_t, 3> kEntryRequestCurrent{0xFE, 0x01, 0xFE};
constexpr std::array<uint8_t, 2> kEntryRequestOld{0xFE, 0x01};

bool Equals(std::span<const uint8_t> bytes, std::span<const uint8_t> expected) {
  return std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end());
}

uint32_t Word(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8U |
         static_cast<uint32_t>(bytes[2]) << 16U | static_cast<uint32_t>(bytes[3]) << 24U;
}

}  // namespace

const char* RunningName(Running running) {
  switch (running) {
    case Running::kFirmware: return "firmware";
    case Running::kBootloader: return "bootloader";
    case Running::kNothing: return "nothing";
  }
  return "?";
}

Board::Board(const BoardConfig& config, Clock& clock)
    : config_(config),
      clock_(clock),
      flash_(config.flash_size, config.page_size),
      bootloader_(*this) {
  const std::vector<uint8_t> old_image =
      OldFirmwareImage(std::min(kOldFirmwareLength, config.flash_size));
  flash_.Program(kFlashBase, old_image);
}

bool Board::Silenced(uint64_t transfer) const {
  return faults_.nacks.contains(transfer) ||
         (faults_.silent_from && transfer >= *faults_.silent_from);
}

bool Board::FirmwareAnswers() const {
  return running_ == Running::kFirmware && !faults_.firmware_absent;
}

bool Board::BootloaderAnswers() const {
  return running_ == Running::kBootloader && clock_.NowUs() >= bootloader_ready_us_ &&
         !faults_.bootloader_silent;
}

bool Board::Write(uint8_t address, std::span<const uint8_t> bytes) {
  const uint64_t transfer = ++transfers_;
  if (Silenced(transfer)) {
    return false;
  }
  const bool refused = faults_.refusals.contains(transfer);
  if (address == kBootloaderAddress && BootloaderAnswers()) {
    if (refused) {
      bootloader_.RefuseFrame();
      return true;
    }
    return bootloader_.OnWrite(bytes);
  }
  if (address == config_.app_address && FirmwareAnswers() && !refused) {
    FirmwareReceives(bytes);
    return true;
  }
  return false;
}

bool Board::Read(uint8_t address, std::span<uint8_t> out) {
  const uint64_t transfer = ++transfers_;
  if (Silenced(transfer)) {
    return false;
  }
  if (address == kBootloaderAddress && BootloaderAnswers()) {
    if (faults_.refusals.contains(transfer)) {
      bootloader_.RefuseRead(out);
      if (faults_.refusal_byte && !out.empty()) out[0] = *faults_.refusal_byte;
      return true;
    }
    return bootloader_.OnRead(out);
  }
  // The running firmware has nothing to say to the flasher.
  return false;
}

void Board::FirmwareReceives(std::span<const uint8_t> bytes) {
  const bool honoured = config_.entry_form == EntryForm::kCurrent
                            ? Equals(bytes, kEntryRequestCurrent)
                            : Equals(bytes, kEntryRequestOld);
  if (honoured) {
    Record({.kind = HistoryEntry::Kind::kEntryRequest});
    EnterBootloader();
  }
}

void Board::EnterBootloader() {
  bootloader_.Reset();
  running_ = Running::kBootloader;
  bootloader_ready_us_ = clock_.NowUs() + config_.boot_delay_us;
}

void Board::StartCode(uint32_t address) {
  bootloader_.Reset();
  go_address_ = address;
  running_ = VectorTableBoots(address) ? Running::kFirmware : Running::kNothing;
}

bool Board::VectorTableBoots(uint32_t address) const {
  if (!flash_.Contains(address, 8)) {
    return false;
  }
  const auto table = flash_.Read(address, 8);
  // A full-descending stack: its top lies above the start of SRAM and at
  // most at its end. The core ignores the two low bits.
  const uint32_t stack_pointer = Word(table.first(4));
  if (stack_pointer <= kSramBase || stack_pointer - kSramBase > config_.sram_size) {
    return false;
  }
  const uint32_t reset_vector = Word(table.subspan(4, 4));
  if ((reset_vector & 1U) == 0) {
    return false;  // the core would leave Thumb state: a fault at the first instruction
  }
  uint32_t handler = reset_vector & ~1U;
  if (handler < flash_.size()) {
    handler += kFlashBase;  // flash's alias at 0
  }
  return flash_.Contains(handler, 2) && !flash_.IsErased(handler, 2);
}

Running Board::BootsFromFlash() const {
  if (flash_.IsErased(kFlashBase, 4)) {
    return Running::kBootloader;
  }
  return VectorTableBoots(kFlashBase) ? Running::kFirmware : Running::kNothing;
}

Running Board::BootsInto() const {
  return config_.boot0_high ? Running::kBootloader : BootsFromFlash();
}

void Board::MassErase() {
  flash_.EraseAll();
  Record({.kind = HistoryEntry::Kind::kMassErase});
}

void Board::PowerCycle() {
  Record({.kind = HistoryEntry::Kind::kPowerCycle});
  Boot();
}

void Board::SystemReset() { Boot(); }

void Board::Boot() {
  go_address_.reset();
  const Running started = BootsInto();
  if (started == Running::kBootloader) {
    EnterBootloader();
  } else {
    bootloader_.Reset();
    running_ = started;
  }
}

std::vector<uint8_t> Board::LineTransmit() {
  if (!BootloaderAnswers()) {
    return {};
  }
  return bootloader_.TakeReply();
}

void Board::Record(HistoryEntry entry) {
  entry.run = run_;
  entry.time_us = clock_.NowUs();
  history_.push_back(std::move(entry));
}

void Board::Restore(Running running, std::optional<uint32_t> go_address,
                    std::vector<HistoryEntry> history) {
  running_ = running;
  bootloader_ready_us_ = 0;
  go_address_ = go_address;
  history_ = std::move(history);
}

}  // namespace vboard
