// Read Memory, Go, Write Memory and Extended Erase as the system bootloader
// answers them on I2C. Every frame is checked before anything is done with
// it: a command frame's complement, an address frame's check byte and that
// its address lies in flash (or, for Read Memory, in the flash size
// register), a count frame's complement, a data frame's or page list's
// length and check byte. A frame that fails a check, an address range that
// leaves what the command may reach, a page that does not exist or a write
// to bytes that are not erased is refused with 0x1f and ends the command.
// While flash is erased or programmed the bootloader is busy (see board.h
// for what a transfer then meets).
#include "memory_commands.h"

#include <cstdint>
#include <vector>

#include "board.h"
#include "system_bootloader.h"

namespace vboard {

namespace {

using Frame = Bootloader::Frame;

constexpr uint8_t kReadMemory = 0x11;
constexpr uint8_t kGo = 0x21;
constexpr uint8_t kWriteMemory = 0x31;
constexpr uint8_t kExtendedErase = 0x44;

// Special erase codes sent in place of a page count. This part has one flash
// bank: bank 1 is the whole flash and there is no bank 2.
constexpr uint16_t kMassErase = 0xFFFF;
constexpr uint16_t kBank1Erase = 0xFFFE;
constexpr uint16_t kLowestSpecialCode = 0xFFF0;  // 0xfff0..0xffff are reserved for special codes

// An erase that never finishes keeps the bootloader busy longer than any run.
constexpr uint64_t kForeverUs = uint64_t{1} << 62U;

// The last byte of the frame is the XOR of all the others.
bool CheckByteOk(Frame frame) {
  return frame.size() >= 2 && Xor(frame.first(frame.size() - 1)) == frame.back();
}

uint16_t Word(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8U | low); }

// Which addresses a command's address frame may name: flash alone, or
// (Read Memory) what the bootloader reads out (Readable below).
using AddressCheck = bool (*)(const Board& board, uint32_t address, uint32_t length);

bool InFlash(const Board& board, uint32_t address, uint32_t length) {
  return board.flash().Contains(address, length);
}

// The flash size data register in system memory: the size of flash in KiB,
// 16 bits, little endian. Only the register's own two bytes are read out;
// the rest of system memory is not modelled, and a read that reaches into it
// is refused as one outside flash is.
constexpr uint32_t kFlashSizeRegisterBytes = 2;

bool InFlashSizeRegister(const Board& board, uint32_t address, uint32_t length) {
  const uint32_t reg = board.config().flash_size_register;
  return address >= reg && address - reg + uint64_t{length} <= kFlashSizeRegisterBytes;
}

// What Read Memory reads out: flash, and the flash size register, as the
// chip's bootloader serves system memory.
bool Readable(const Board& board, uint32_t address, uint32_t length) {
  return InFlash(board, address, length) || InFlashSizeRegister(board, address, length);
}

std::vector<uint8_t> ReadOut(const Board& board, uint32_t address, uint32_t length) {
  if (InFlash(board, address, length)) {
    const auto stored = board.flash().Read(address, length);
    return {stored.begin(), stored.end()};
  }
  const uint32_t kib = board.flash().size() / 1024U;
  const std::vector<uint8_t> reg{static_cast<uint8_t>(kib & 0xFFU), static_cast<uint8_t>(kib >> 8U)};
  const auto first = reg.begin() + static_cast<std::ptrdiff_t>(address - board.config().flash_size_register);
  return {first, first + static_cast<std::ptrdiff_t>(length)};
}

// Waits for an address frame whose address `check` allows for one byte,
// and hands the address on; refuses anything else.
void ExpectAddress(Bootloader& bootloader, AddressCheck check,
                   std::function<void(uint32_t)> next) {
  bootloader.Expect([&bootloader, check, next = std::move(next)](Frame frame) {
    uint32_t address = 0;
    if (!ParseAddressFrame(frame, &address) || !check(bootloader.board(), address, 1)) {
      bootloader.Nack();
      return;
    }
    next(address);
  });
}

// Read Memory: command, address, count frame (N and its complement), then
// the N + 1 bytes after the ACK.
void ReadMemory(Bootloader& bootloader) {
  Board& board = bootloader.board();
  bootloader.Ack();
  ExpectAddress(bootloader, Readable, [&bootloader, &board](uint32_t address) {
    bootloader.Ack();
    bootloader.Expect([&bootloader, &board, address](Frame count) {
      const uint32_t length = count.empty() ? 0 : count[0] + 1U;
      if (!ComplementOk(count) || !Readable(board, address, length)) {
        bootloader.Nack();
        return;
      }
      std::vector<uint8_t> data = ReadOut(board, address, length);
      for (const uint32_t corrupt : board.faults().corrupt_reads) {
        if (corrupt >= address && corrupt - address < length) data[corrupt - address] ^= 0xFFU;
      }
      bootloader.Ack();
      bootloader.Send(data);
    });
  });
}

// Write Memory: command, address, data frame (N, N + 1 bytes, check byte);
// programs and stays busy for the write time before the ACK can be read.
void WriteMemory(Bootloader& bootloader) {
  Board& board = bootloader.board();
  bootloader.Ack();
  ExpectAddress(bootloader, InFlash, [&bootloader, &board](uint32_t address) {
    bootloader.Ack();
    bootloader.Expect([&bootloader, &board, address](Frame frame) {
      const uint32_t length = frame.empty() ? 0 : frame[0] + 1U;
      Flash& flash = board.flash();
      if (frame.size() != length + 2 || !CheckByteOk(frame) || !flash.Contains(address, length) ||
          !flash.IsErased(address, length)) {
        bootloader.Nack();
        return;
      }
      flash.Program(address, frame.subspan(1, length));
      board.Record({.kind = HistoryEntry::Kind::kWrite, .address = address, .length = length});
      bootloader.BusyFor(board.config().write_us);
      bootloader.Ack();
    });
  });
}

// Stays busy for the erase time before the ACK.
void FinishErase(Bootloader& bootloader, uint64_t busy_us) {
  bootloader.BusyFor(busy_us);
  bootloader.Ack();
}

void EraseAll(Bootloader& bootloader) {
  Board& board = bootloader.board();
  board.MassErase();
  FinishErase(bootloader, board.config().mass_erase_us);
}

// The page-list frame of N + 1 page numbers (high byte first) and its check
// byte. Every page must exist; none is erased unless all do.
void ErasePageList(Bootloader& bootloader, uint32_t count, Frame frame) {
  Board& board = bootloader.board();
  if (frame.size() != 2 * count + 1 || !CheckByteOk(frame)) {
    bootloader.Nack();
    return;
  }
  std::vector<uint16_t> pages;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t page = Word(frame[2 * i], frame[2 * i + 1]);
    if (page >= board.flash().page_count()) {
      bootloader.Nack();
      return;
    }
    pages.push_back(page);
  }
  for (const uint16_t page : pages) board.flash().ErasePage(page);
  board.Record({.kind = HistoryEntry::Kind::kErase, .pages = pages});
  FinishErase(bootloader, board.config().erase_page_us * count);
}

// Extended Erase: command, then either a special code or the page count N
// (N + 1 pages) with its check byte, ACK, and the page list.
void ExtendedErase(Bootloader& bootloader) {
  bootloader.Ack();
  bootloader.Expect([&bootloader](Frame frame) {
    if (frame.size() != 3 || !CheckByteOk(frame)) {
      bootloader.Nack();
      return;
    }
    const uint16_t value = Word(frame[0], frame[1]);
    if (bootloader.board().faults().erase_hangs) {
      if (value < kLowestSpecialCode) {
        bootloader.Ack();
        bootloader.Expect([&bootloader](Frame) { bootloader.BusyFor(kForeverUs); });
      } else {
        bootloader.BusyFor(kForeverUs);
      }
      return;
    }
    if (value == kMassErase || value == kBank1Erase) {
      EraseAll(bootloader);
    } else if (value >= kLowestSpecialCode) {
      bootloader.Nack();  // bank 2 (0xfffd) or a reserved code
    } else {
      const uint32_t count = value + 1U;
      bootloader.Ack();
      bootloader.Expect(
          [&bootloader, count](Frame list) { ErasePageList(bootloader, count, list); });
    }
  });
}

// Go: command, address; the bootloader acknowledges the address and starts
// the code there once its ACK has been read.
void Go(Bootloader& bootloader) {
  Board& board = bootloader.board();
  bootloader.Ack();
  ExpectAddress(bootloader, InFlash, [&bootloader, &board](uint32_t address) {
    bootloader.Ack();
    bootloader.WhenDelivered([&board, address] {
      board.Record({.kind = HistoryEntry::Kind::kGo, .address = address});
      board.StartCode(address);
    });
  });
}

}  // namespace

void RegisterMemoryCommands(Bootloader& bootloader) {
  bootloader.Register(kReadMemory, [&bootloader] { ReadMemory(bootloader); });
  bootloader.Register(kGo, [&bootloader] { Go(bootloader); });
  bootloader.Register(kWriteMemory, [&bootloader] { WriteMemory(bootloader); });
  bootloader.Register(kExtendedErase, [&bootloader] { ExtendedErase(bootloader); });
}

}  // namespace vboard
