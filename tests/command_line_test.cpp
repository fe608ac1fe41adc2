// The application address argument: how a text becomes an address, the same
// on every target, and which addresses are refused before the bus is opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "case_name.h"
#include "command_line.h"

namespace {

using testing_support::PrintTo;

struct AddressText {
  const char* name;
  const char* text;
  uint8_t address;
};

class AddressTextTest : public ::testing::TestWithParam<AddressText> {};

// The table runs in every suite (native, and armhf and arm64 under
// qemu-user): passing on both ARM targets is what shows that they read the
// same address from the same text.
TEST_P(AddressTextTest, KeepsTheLowEightBitsOfTheWholeNumber) {
  EXPECT_EQ(ParseAppAddress(GetParam().text), GetParam().address) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTextTest,
    ::testing::Values(
        AddressText{"TwoDigits", "15", 0x15},
        AddressText{"HexPrefix", "0x15", 0x15},
        AddressText{"UpperCasePrefixAndDigits", "0X7E", 0x7E},
        AddressText{"LeadingBlanks", " \t15", 0x15},
        AddressText{"PlusSign", "+15", 0x15},
        AddressText{"HighBitsDropped", "315", 0x15},
        AddressText{"AboveSevenBits", "1FF", 0xFF},
        AddressText{"TrailingText", "15zz", 0x15},
        // A minus sign negates in two's complement, as the conversion does.
        AddressText{"MinusOne", "-1", 0xFF},
        AddressText{"MinusHexPrefix", "-0x15", 0xEB},
        // One digit beyond a 32-bit long: the conversion saturates there on
        // armhf only, and would give 0xff.
        AddressText{"NineDigits", "100000015", 0x15},
        AddressText{"NineDigitsNegative", "-100000015", 0xEB},
        // Beyond a 64-bit long too.
        AddressText{"TwentyDigits", "12345678901234567815", 0x15},
        AddressText{"TwentyDigitsOfF", "ffffffffffffffffffff", 0xFF},
        // No digits: the number 0.
        AddressText{"Empty", "", 0x00},
        AddressText{"NoDigits", "zz", 0x00},
        AddressText{"HelpWord", "help", 0x00},
        AddressText{"SignAlone", "-", 0x00},
        // "0x" without a digit after it: the 0 is the number.
        AddressText{"PrefixAlone", "0x", 0x00},
        AddressText{"PrefixBeforeNoDigit", "0xg5", 0x00}),
    testing_support::CaseName());

// Where the standard conversion does not saturate (up to seven digits on
// every target), the address is its low 8 bits.
TEST(AddressTextAgreesWithStrtolTest, OnTextsThatFitEveryLong) {
  for (const char* text : {"0", "7", "15", "0x15", "  0x7f", "-15", "+abc", "1234567", "-fffffff",
                           "80", "0x", "0xz", "zz", "12g4", ""}) {
    EXPECT_EQ(ParseAppAddress(text), static_cast<uint8_t>(std::strtol(text, nullptr, 16)))
        << '"' << text << '"';
  }
}

struct ReservedCase {
  const char* name;
  uint8_t address;
  bool reserved;
};

class ReservedAddressTest : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(ReservedAddressTest, ReservedAreTheGeneralCallAndTheTwoReservedBlocks) {
  EXPECT_EQ(IsReservedI2cAddress(GetParam().address), GetParam().reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ReservedAddressTest,
    ::testing::Values(ReservedCase{"GeneralCall", 0x00, true},
                      ReservedCase{"HighSpeedMasterCode", 0x07, true},
                      ReservedCase{"FirstDeviceAddress", 0x08, false},
                      ReservedCase{"Firmware", 0x15, false},
                      ReservedCase{"Bootloader", 0x41, false},
                      ReservedCase{"LastDeviceAddress", 0x77, false},
                      ReservedCase{"TenBitAddressing", 0x78, true},
                      ReservedCase{"FutureUse", 0x7F, true},
                      // Not 7-bit at all: left to the bind, which refuses it.
                      ReservedCase{"AboveSevenBits", 0x80, false},
                      ReservedCase{"AllBits", 0xFF, false}),
    testing_support::CaseName());

}  // namespace
