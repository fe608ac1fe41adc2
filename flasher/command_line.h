// The application address as the command line gives it.
#pragma once

#include <cstdint>

// The address that `text` names in hexadecimal, read as the standard
// string-to-long conversion in base 16 reads it (leading white space, an
// optional sign, an optional "0x", digits up to the first character that is
// not one; a text without digits names 0), and kept to its low 8 bits. Those
// are the low 8 bits of the whole number however long the text is, and a
// minus sign negates in two's complement: "100000015" is 0x15 and "-1" is
// 0xff on every target, where the conversion itself would saturate at the
// bounds of a long, which differ between 32-bit and 64-bit ARM.
uint8_t ParseAppAddress(const char* text);

// 0x00-0x07 and 0x78-0x7f: the addresses that the I2C specification keeps
// for the general call, other bus formats, high-speed masters, 10-bit
// addressing and future use. No device answers there; 0x00 would reach every
// device on the bus at once.
bool IsReservedI2cAddress(uint8_t address);
