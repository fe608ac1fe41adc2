// The benchmarks' sample firmware: deterministic bytes behind a vector table
// that boots (the flasher refuses an image without one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<uint8_t> SampleImage(uint32_t size) {
  std::vector<uint8_t> image(size);
  uint32_t state = 0x12345678;
  for (uint8_t& byte : image) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<uint8_t>(state >> 24U);
  }
  // Initial stack pointer 0x20002000, reset vector 0x08000009.
  static constexpr uint8_t kVectors[] = {0x00, 0x20, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
  for (std::size_t i = 0; i < sizeof kVectors && i < image.size(); ++i) image[i] = kVectors[i];
  return image;
}

}  // namespace bench
