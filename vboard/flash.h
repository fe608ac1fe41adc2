// The microcontroller's flash: erase pages at the flash base, bytes that can
// only be programmed while erased (0xff).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vboard {

inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr uint8_t kErased = 0xFF;

class Flash {
 public:
  Flash(uint32_t size, uint32_t page_size);

  uint32_t base() const { return kFlashBase; }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t page_size() const { return page_size_; }
  uint32_t page_count() const { return size() / page_size_; }

  // Whether [address, address + length) lies inside flash.
  bool Contains(uint32_t address, uint32_t length) const;

  bool IsErased(uint32_t address, uint32_t length) const;
  bool PageIsErased(uint32_t page) const;

  void ErasePage(uint32_t page);
  void EraseAll();

  // Stores bytes at address; the caller has checked Contains and IsErased.
  void Program(uint32_t address, std::span<const uint8_t> data);

  std::span<const uint8_t> Read(uint32_t address, uint32_t length) const;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& mutable_bytes() { return bytes_; }

 private:
  uint32_t page_size_;
  std::vector<uint8_t> bytes_;
};

// The image a new board comes with: a recognisable old firmware of `length`
// bytes (a vector table that boots, then a repeating text) followed by erased
// flash.
std::vector<uint8_t> OldFirmwareImage(uint32_t length);

// The length of the old image on a new board.
inline constexpr uint32_t kOldFirmwareLength = 24 * 1024;

}  // namespace vboard
