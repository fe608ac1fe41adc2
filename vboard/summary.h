// The board's state in a few readable lines: what runs, what flash holds,
// and what the last run did to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

struct ExpectedImage {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Whether flash holds `image` from the flash base, with the rest of its last
// 256-byte block erased (how the flasher writes it).
bool FlashHoldsImage(const Flash& flash, const std::vector<uint8_t>& image);

// "0-9, 12, 14-15".
std::string Ranges(const std::vector<uint32_t>& sorted_numbers);

std::string Summarize(const Board& board, const ExpectedImage* expected);

}  // namespace vboard
