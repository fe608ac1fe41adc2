#include "command_line.h"

#include <cctype>

namespace {

constexpr unsigned kLowByte = 0xFFU;

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

uint8_t ParseAppAddress(const char* text) {
  const char* at = text;
  while (std::isspace(static_cast<unsigned char>(*at)) != 0) {
    ++at;
  }
  bool negative = false;
  if (*at == '+' || *at == '-') {
    negative = *at == '-';
    ++at;
  }
  // "0x" counts as a prefix only before a digit; otherwise the 0 is the number.
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && HexDigit(at[2]) >= 0) {
    at += 2;
  }
  // Each digit shifts the older ones up by 4 bits: only the last two digits
  // reach the low 8 bits.
  unsigned low = 0;
  for (int digit = HexDigit(*at); digit >= 0; digit = HexDigit(*++at)) {
    low = ((low << 4U) | static_cast<unsigned>(digit)) & kLowByte;
  }
  return static_cast<uint8_t>((negative ? 0x100U - low : low) & kLowByte);
}

bool IsReservedI2cAddress(uint8_t address) { return address <= 0x07 || (address >= 0x78 && address <= 0x7F); }
