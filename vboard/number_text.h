// Numbers as the board's files, fault lists and summaries write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vboard {

// "0x" and at least `digits` hexadecimal digits: Hex(0x41, 2) is "0x41".
inline std::string Hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The whole of `text` as a number in `base`; false for anything else
// (empty, a sign, other characters, out of range).
template <typename Number>
bool ParseDigits(std::string_view text, Number* value, int base) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value, base);
  return error == std::errc() && stop == end;
}

// Hexadecimal digits, with or without "0x".
template <typename Number>
bool ParseHex(std::string_view text, Number* value) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return ParseDigits(text, value, 16);
}

// Hexadecimal after "0x", decimal otherwise.
template <typename Number>
bool ParseNumber(std::string_view text, Number* value) {
  if (text.starts_with("0x") || text.starts_with("0X")) return ParseHex(text, value);
  return ParseDigits(text, value, 10);
}

}  // namespace vboard
