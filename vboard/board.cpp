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

BoardConfig ConfigForPart(const Part& part) {
  BoardConfig config;
  config.product_id = part.product_id;
  config.bootloader_address = part.bootloader_address;
  config.flash_size = part.flash_size;
  config.page_size = part.page_size;
  config.sram_size = part.sram_size;
  config.flash_size_register = part.flash_size_register;
  config.empty_check = part.empty_check;
  return config;
}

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
  // Powered on with the old firmware in flash.
  flash_empty_flag_ = config_.empty_check && flash_.IsErased(kFlashBase, 4);
}

bool Board::Silenced(uint64_t transfer) const {
  return faults_.nacks.contains(transfer) ||
         (faults_.silent_from && transfer >= *faults_.silent_from);
}

bool Board::FirmwareAnswers() const {
  return running_ == Running::kFirmware && clock_.NowUs() >= firmware_ready_us_ &&
         !faults_.firmware_absent && !(faults_.new_firmware_silent && firmware_started_in_run_);
}

bool Board::BootloaderAnswers() const {
  return running_ == Running::kBootloader && clock_.NowUs() >= bootloader_ready_us_ &&
         !faults_.bootloader_silent;
}

// The address phase: START and the address byte, then the device's
// acknowledge bit, before which a busy bootloader may hold the clock low.
Board::Device Board::AcknowledgeAddress(uint64_t transfer, uint8_t address, bool reading) {
  SpendBits(kAddressPhaseBits);
  if (Silenced(transfer)) {
    return Device::kNone;
  }
  const bool refused = faults_.refusals.contains(transfer);
  if (address == config_.bootloader_address && BootloaderAnswers()) {
    // A refused transfer is acknowledged and answered with 0x1f, busy or not.
    if (!refused && bootloader_.Busy() &&
        (!config_.clock_stretching || !StretchUntil(bootloader_.busy_until_us()))) {
      return Device::kNone;
    }
    return refused || !reading || bootloader_.HasReply() ? Device::kBootloader : Device::kNone;
  }
  // The running firmware acknowledges its address both ways: it takes the
  // entry request, and read, it has nothing to say.
  if (address == config_.app_address && FirmwareAnswers() && !refused) {
    return Device::kFirmware;
  }
  return Device::kNone;
}

bool Board::StretchUntil(uint64_t until_us) {
  const uint64_t from = clock_.NowUs();
  if (until_us <= from) {
    return true;
  }
  const bool timed_out = until_us - from > config_.bus_timeout_us;
  const uint64_t held = timed_out ? config_.bus_timeout_us : until_us - from;
  if (!clock_.realtime()) {
    clock_.Advance(held);
  } else if (real_time_sleeper_ != nullptr) {
    const uint64_t end = from + held;
    for (uint64_t now = from; now < end; now = clock_.NowUs()) {
      const timespec rest = TimespecFromUs(end - now);
      real_time_sleeper_(&rest, nullptr);
    }
  }
  last_transfer_time_.stretched_us = clock_.NowUs() - from;
  last_transfer_time_.timed_out = timed_out;
  return !timed_out;
}

// The clock moves on by whole microseconds; the fractions carry over to
// the next transfer (a bit at 400 kHz is 2.5 us). In real time the bits are
// only counted: the program's own time already passes.
void Board::SpendBits(uint64_t bits) {
  const uint64_t ns = BitsNs(bits, config_.bus_clock_hz);
  last_transfer_time_.bus_ns += ns;
  bus_ns_ += ns;
  const uint64_t due_us = bus_ns_ / 1000U;
  clock_.Advance(due_us - bus_us_advanced_);
  bus_us_advanced_ = due_us;
}

bool Board::Write(uint8_t address, std::span<const uint8_t> bytes) {
  const bool acknowledged = WriteTransfer(address, bytes);
  KeepStateIfChanged();
  return acknowledged;
}

bool Board::Read(uint8_t address, std::span<uint8_t> out) {
  const bool acknowledged = ReadTransfer(address, out);
  KeepStateIfChanged();
  return acknowledged;
}

bool Board::WriteTransfer(uint8_t address, std::span<const uint8_t> bytes) {
  const uint64_t transfer = ++transfers_;
  last_transfer_time_ = {};
  // Whatever becomes of it on the bus (unacknowledged, or held until the
  // bootloader is done), a write to a busy bootloader breaks the protocol:
  // the master has not read the answer to the command before.
  if (address == config_.bootloader_address && running_ == Running::kBootloader &&
      bootloader_.Busy()) {
    Record({.kind = HistoryEntry::Kind::kWriteWhileBusy, .address = address});
  }
  const Device device = AcknowledgeAddress(transfer, address, false);
  SpendBits(BitsAfterAddress(bytes.size(), device != Device::kNone));
  // The device acts on the bytes once the transfer has ended.
  switch (device) {
    case Device::kNone:
      return false;
    case Device::kFirmware:
      FirmwareReceives(bytes);
      return true;
    case Device::kBootloader:
      if (faults_.refusals.contains(transfer)) {
        bootloader_.RefuseFrame();
        return true;
      }
      return bootloader_.OnWrite(bytes);
  }
  return false;
}

bool Board::ReadTransfer(uint8_t address, std::span<uint8_t> out) {
  const uint64_t transfer = ++transfers_;
  last_transfer_time_ = {};
  const Device device = AcknowledgeAddress(transfer, address, true);
  SpendBits(BitsAfterAddress(out.size(), device != Device::kNone));
  if (device == Device::kFirmware) {
    std::fill(out.begin(), out.end(), uint8_t{0xFF});  // the data line left high
    return true;
  }
  if (device != Device::kBootloader) {
    return false;
  }
  if (faults_.refusals.contains(transfer)) {
    bootloader_.RefuseRead(out);
    if (faults_.refusal_byte && !out.empty()) out[0] = *faults_.refusal_byte;
    return true;
  }
  return bootloader_.OnRead(out);
}

bool Board::Quick(uint8_t address, bool reading) {
  const uint64_t transfer = ++transfers_;
  last_transfer_time_ = {};
  const Device device = AcknowledgeAddress(transfer, address, reading);
  SpendBits(BitsAfterAddress(0, device != Device::kNone));
  // A refused transfer to the bootloader ends its command, whatever it carried.
  if (device == Device::kBootloader && faults_.refusals.contains(transfer)) {
    bootloader_.RefuseFrame();
  }
  KeepStateIfChanged();
  return device != Device::kNone;
}

// The serial line has no address phase and no bus clock; its bytes are
// numbered with the bus transfers, so the faults apply alike.
bool Board::LineReceive(std::span<const uint8_t> bytes) {
  const uint64_t transfer = ++transfers_;
  if (Silenced(transfer) || !BootloaderAnswers()) {
    return false;
  }
  if (faults_.refusals.contains(transfer)) {
    bootloader_.RefuseFrame();
  } else if (!bootloader_.OnWrite(bytes)) {
    return false;
  }
  KeepStateIfChanged();
  return true;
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
  KeepStateIfChanged();
}

void Board::StartCode(uint32_t address) {
  bootloader_.Reset();
  go_address_ = address;
  if (VectorTableBoots(address)) {
    StartFirmware();
  } else {
    running_ = Running::kNothing;
  }
  KeepStateIfChanged();
}

void Board::StartFirmware() {
  running_ = Running::kFirmware;
  firmware_ready_us_ = clock_.NowUs() + config_.firmware_start_us;
  firmware_started_in_run_ = true;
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

Running Board::BootsFromFlash(Reset reset) const {
  const bool flag = reset == Reset::kPowerOn
                        ? config_.empty_check && flash_.IsErased(kFlashBase, 4)
                        : flash_empty_flag_;
  if (flag) {
    return Running::kBootloader;
  }
  return VectorTableBoots(kFlashBase) ? Running::kFirmware : Running::kNothing;
}

Running Board::BootsInto(Reset reset) const {
  return config_.boot0_high ? Running::kBootloader : BootsFromFlash(reset);
}

void Board::ProgramFlash(uint32_t address, std::span<const uint8_t> data) {
  flash_.Program(address, data);
  if (keeper_) keeper_->KeepFlash(flash_, address - kFlashBase, static_cast<uint32_t>(data.size()));
  Record({.kind = HistoryEntry::Kind::kWrite,
          .address = address,
          .length = static_cast<uint32_t>(data.size())});
}

void Board::ErasePages(const std::vector<uint16_t>& pages) {
  for (const uint16_t page : pages) {
    flash_.ErasePage(page);
    if (keeper_) keeper_->KeepFlash(flash_, page * flash_.page_size(), flash_.page_size());
  }
  Record({.kind = HistoryEntry::Kind::kErase, .pages = pages});
}

void Board::MassErase() {
  flash_.EraseAll();
  if (keeper_) keeper_->KeepFlash(flash_, 0, flash_.size());
  Record({.kind = HistoryEntry::Kind::kMassErase});
}

void Board::PowerCycle() {
  Record({.kind = HistoryEntry::Kind::kPowerCycle});
  Boot(Reset::kPowerOn);
}

void Board::SystemReset() { Boot(Reset::kSystem); }

void Board::Boot(Reset reset) {
  go_address_.reset();
  const Running started = BootsInto(reset);
  if (reset == Reset::kPowerOn) {
    flash_empty_flag_ = config_.empty_check && flash_.IsErased(kFlashBase, 4);
  }
  if (started == Running::kBootloader) {
    EnterBootloader();
    return;
  }
  bootloader_.Reset();
  if (started == Running::kFirmware) {
    StartFirmware();
  } else {
    running_ = started;
  }
  KeepStateIfChanged();
}

std::vector<uint8_t> Board::LineTransmit() {
  if (!BootloaderAnswers()) {
    return {};
  }
  std::vector<uint8_t> sent = bootloader_.TakeReply();
  KeepStateIfChanged();
  return sent;
}

void Board::Record(HistoryEntry entry) {
  entry.run = run_;
  entry.time_us = clock_.NowUs();
  if (keeper_) keeper_->KeepHistory(entry);
  history_.push_back(std::move(entry));
}

void Board::BeginRun() {
  ++run_;
  KeepStateIfChanged();
}

BoardState Board::State() const {
  return {.running = running_,
          .go_address = go_address_,
          .flash_empty_flag = flash_empty_flag_,
          .read_protected = read_protected_,
          .bootloader_awaits_frame = running_ == Running::kBootloader && bootloader_.AwaitsFrame(),
          .run = run_};
}

void Board::Restore(const BoardState& state, std::vector<HistoryEntry> history) {
  running_ = state.running;
  bootloader_ready_us_ = 0;
  go_address_ = state.go_address;
  flash_empty_flag_ = config_.empty_check && state.flash_empty_flag;
  read_protected_ = state.read_protected;
  if (running_ == Running::kBootloader && state.bootloader_awaits_frame) {
    bootloader_.AwaitFrameOfLostCommand();
  }
  run_ = state.run;
  history_ = std::move(history);
}

void Board::KeepChangesIn(std::unique_ptr<BoardKeeper> keeper) {
  keeper_ = std::move(keeper);
  kept_ = State();
}

void Board::KeepStateIfChanged() {
  if (!keeper_) return;
  BoardState now = State();
  if (now == kept_) return;
  keeper_->KeepState(now);
  kept_ = std::move(now);
}

}  // namespace vboard
