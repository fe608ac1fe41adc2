#include "flash.h"

#include <algorithm>
#include <cstring>

namespace vboard {

Flash::Flash(uint32_t size, uint32_t page_size) : page_size_(page_size), bytes_(size, kErased) {}

bool Flash::Contains(uint32_t address, uint32_t length) const {
  if (address < kFlashBase) {
    return false;
  }
  const uint64_t offset = address - kFlashBase;
  return offset + length <= bytes_.size();
}

bool Flash::IsErased(uint32_t address, uint32_t length) const {
  const auto region = Read(address, length);
  return std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == kErased; });
}

bool Flash::PageIsErased(uint32_t page) const {
  return IsErased(kFlashBase + page * page_size_, page_size_);
}

void Flash::ErasePage(uint32_t page) {
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(page * page_size_);
  std::fill_n(first, page_size_, kErased);
}

void Flash::EraseAll() { std::fill(bytes_.begin(), bytes_.end(), kErased); }

void Flash::Program(uint32_t address, std::span<const uint8_t> data) {
  std::copy(data.begin(), data.end(),
            bytes_.begin() + static_cast<std::ptrdiff_t>(address - kFlashBase));
}

std::span<const uint8_t> Flash::Read(uint32_t address, uint32_t length) const {
  return std::span<const uint8_t>(bytes_).subspan(address - kFlashBase, length);
}

std::vector<uint8_t> OldFirmwareImage(uint32_t length) {
  std::vector<uint8_t> image(length, kErased);
  // Initial stack pointer 0x20002000 and reset vector 0x080000c1, little
  // endian: a vector table a Cortex-M boots from.
  static constexpr uint8_t kVectors[] = {0x00, 0x20, 0x00, 0x20, 0xc1, 0x00, 0x00, 0x08};
  static constexpr char kText[] = "OLD FIRMWARE 1.0 ";
  for (uint32_t i = 0; i < length; ++i) {
    image[i] = i < sizeof kVectors ? kVectors[i]
                                   : static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
  }
  return image;
}

}  // namespace vboard
