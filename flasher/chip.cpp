#include "chip.h"

#include <algorithm>
#include <array>

#include "bootloader.h"
#include "image_file.h"
#include "programming.h"

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint16_t kErasedHalfword = 0xFFFF;
constexpr uint32_t kErasedWord = 0xFFFFFFFF;

uint32_t LittleEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = value << 8U | bytes[i - 1];
  }
  return value;
}

// The flash size register holds the size in KiB, little-endian. A figure
// that no part of the ID has is not believed. Without one, the smallest
// flash of the parts sharing the ID: an image that fits it fits them all.
void ReadFlashSize(ChipFacts& chip) {
  std::array<uint8_t, 2> kib{};
  const int read = ReadMemoryQuietly(chip.part->flash_size_register, kib.data(), 2);
  chip.reads_refused = read == kMemCommandRefused;
  chip.read_protected = chip.reads_refused ? 1 : (read == 2 ? 0 : -1);
  const uint32_t size = LittleEndian(kib) * kKiB;
  chip.flash_size_read =
      read == 2 && size >= chip.part->smallest_flash && size <= chip.part->largest_flash;
  chip.flash_size = static_cast<int32_t>(chip.flash_size_read ? size : chip.part->smallest_flash);
}

// Flash bytes at `address`: from `held` (flash from the base) where it
// covers them, else read from the chip. Returns the count or the read's code.
int ReadFlashBytes(uint32_t address, std::span<uint8_t> into, std::span<const uint8_t> held) {
  const uint32_t offset = address - kFlashBase;
  if (address >= kFlashBase && offset < held.size() && held.size() - offset >= into.size()) {
    std::ranges::copy(held.subspan(offset, into.size()), into.begin());
    return static_cast<int>(into.size());
  }
  return ReadMemoryQuietly(address, into.data(), static_cast<int>(into.size()));
}

}  // namespace

ChipFacts IdentifyChip() {
  ChipFacts chip;
  chip.product_id = GetProductId();
  if (chip.product_id >= 0) {
    chip.part = FindStmPart(static_cast<uint16_t>(chip.product_id));
  }
  if (chip.part != nullptr) {
    ReadFlashSize(chip);
  }
  return chip;
}

FlashStart ReadFlashStart(const ChipFacts& chip, std::span<const uint8_t> held) {
  std::array<uint8_t, kBootVectorsSize> table{};
  const int read = ReadFlashBytes(kFlashBase, table, held);
  if (read < 0) {
    return read == kMemCommandRefused ? FlashStart::kReadsRefused : FlashStart::kUnreadable;
  }
  const uint32_t stack_pointer = LittleEndian(std::span(table).first(4));
  if (stack_pointer == kErasedWord) {
    return FlashStart::kErased;
  }
  const uint32_t reset_vector = LittleEndian(std::span(table).subspan(4, 4));
  const int32_t flash_size = chip.flash_size > 0 ? chip.flash_size : kMaxImageSize;
  uint32_t handler = reset_vector & ~1U;
  if (handler < static_cast<uint32_t>(flash_size)) {
    handler += kFlashBase;  // flash's alias at address 0
  }
  const bool in_flash =
      handler >= kFlashBase && handler - kFlashBase + 2 <= static_cast<uint32_t>(flash_size);
  if (!IsStackTopFor(stack_pointer, chip.part) || reset_vector % 2 == 0 || !in_flash) {
    return FlashStart::kCannotStart;
  }
  std::array<uint8_t, 2> code{};
  if (ReadFlashBytes(handler, code, held) < 0) {
    return FlashStart::kUnreadable;
  }
  return LittleEndian(code) == kErasedHalfword ? FlashStart::kCannotStart : FlashStart::kStartsCode;
}
