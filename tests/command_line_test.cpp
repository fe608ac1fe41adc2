// The command line: options wherever they stand, at most two positional
// arguments, the application address argument (how a text becomes an
// address, the same on every target, and which texts and addresses are
// refused before the bus is opened).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_fixture.h"

#include "case_name.h"
#include "command_line.h"

namespace {

using testing_support::PrintTo;

struct AddressText {
  const char* name;
  const char* text;
  int address;  // kNotASevenBitAddress: refused
};

constexpr int kRefused = kNotASevenBitAddress;

class AddressTextTest : public ::testing::TestWithParam<AddressText> {};

// The table runs in every suite (native, and armhf and arm64 under
// qemu-user): passing on both ARM targets is what shows that they read the
// same address from the same text.
TEST_P(AddressTextTest, IsTheWholeNumberWhenItHasSevenBits) {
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
        AddressText{"LeadingZeros", "00000015", 0x15},
        AddressText{"HighestSevenBitAddress", "7f", 0x7F},
        // A number above 0x7f names no device, whatever its low bits: 0x155
        // is not 0x55, and 0x315 not 0x15.
        AddressText{"JustAboveSevenBits", "80", kRefused},
        AddressText{"ThreeDigits", "155", kRefused},
        AddressText{"HighBitsOfAnotherAddress", "315", kRefused},
        AddressText{"AboveEightBits", "1FF", kRefused},
        AddressText{"TrailingText", "15zz", 0x15},
        AddressText{"MinusOne", "-1", kRefused},
        AddressText{"MinusHexPrefix", "-0x15", kRefused},
        AddressText{"MinusZero", "-0", 0x00},
        // Beyond a 32-bit long, where the conversion saturates on armhf only,
        // and beyond a 64-bit long.
        AddressText{"NineDigits", "100000015", kRefused},
        AddressText{"NineDigitsNegative", "-100000015", kRefused},
        AddressText{"TwentyDigits", "12345678901234567815", kRefused},
        AddressText{"TwentyDigitsOfF", "ffffffffffffffffffff", kRefused},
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
// every target), the address is its number when that has 7 bits.
TEST(AddressTextAgreesWithStrtolTest, OnTextsThatFitEveryLong) {
  for (const char* text : {"0", "7", "15", "0x15", "  0x7f", "-15", "+abc", "1234567", "-fffffff",
                           "80", "7f", "0x", "0xz", "zz", "12g4", ""}) {
    const long number = std::strtol(text, nullptr, 16);
    EXPECT_EQ(ParseAppAddress(text), number >= 0 && number <= 0x7F ? number : kRefused)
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
                      // Not 7-bit at all: ParseAppAddress refuses it first.
                      ReservedCase{"AboveSevenBits", 0x80, false},
                      ReservedCase{"AllBits", 0xFF, false}),
    testing_support::CaseName());

// Only a whole hexadecimal number is an address: an image name that begins
// with digits, given where the address belongs, must not be read as one.
TEST(WholeHexNumberTest, IsAnOptionalPrefixAndDigitsAndNothingElse) {
  for (const char* text : {"15", "0x15", "0X15", "7e", "0", "00", "1FF", "100000015"}) {
    EXPECT_TRUE(IsWholeHexNumber(text)) << '"' << text << '"';
  }
  for (const char* text : {"15_v2.bin", "15x", "15.bin", "15 ", " 15", "+15", "-1", "0x", "x15",
                           "", "zz", "0x15.bin", "1 5"}) {
    EXPECT_FALSE(IsWholeHexNumber(text)) << '"' << text << '"';
  }
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  bool accepted;
  const char* address;   // nullptr: none given
  const char* image;     // nullptr: none given
  int positional;
  const char* device;    // nullptr: not given
  int64_t wait_ms;       // -1: not given
  std::string hint;      // standard error when refused
};

class CommandLineTest : public testing_support::BoardFixture,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, OptionsStandAnywhereUntilTheirEnd) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> storage{"flasher"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  CommandLine line;
  bool accepted = false;
  const std::string hint = PrintedOn(2, [&] {
    accepted = ParseCommandLine(static_cast<int>(storage.size()), argv.data(), &line);
  });
  ASSERT_EQ(accepted, c.accepted) << hint;
  EXPECT_EQ(hint, c.hint);
  if (!c.accepted) return;
  EXPECT_STREQ(line.address_text, c.address);
  EXPECT_STREQ(line.image_path, c.image);
  EXPECT_EQ(line.positional_count, c.positional);
  EXPECT_STREQ(line.device, c.device);
  EXPECT_EQ(line.wait_started_ms, c.wait_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Nothing", {}, true, nullptr, nullptr, 0, nullptr, -1, ""},
        CommandLineCase{"AddressAndImage", {"15", "a.bin"}, true, "15", "a.bin", 2, nullptr, -1, ""},
        // What fw-*.bin expands to when it matches two files.
        CommandLineCase{"ThirdArgument", {"15", "fw-1.bin", "fw-2.bin"}, false, nullptr, nullptr,
                        0, nullptr, -1,
                        "flasher: \"fw-2.bin\" is one argument too many: give the address and one "
                        "image file (did a pattern such as fw-*.bin match several files?)\n"},
        CommandLineCase{"ThirdArgumentAfterDoubleDash", {"--", "15", "a.bin", "-x"}, false,
                        nullptr, nullptr, 0, nullptr, -1,
                        "flasher: \"-x\" is one argument too many: give the address and one image "
                        "file (did a pattern such as fw-*.bin match several files?)\n"},
        CommandLineCase{"OptionsBeforeBetweenAndAfter",
                        {"--device", "/dev/i2c-3", "15", "--wait-started=2.5", "a.bin"},
                        true, "15", "a.bin", 2, "/dev/i2c-3", 2500, ""},
        CommandLineCase{"DoubleDashEndsOptions", {"--", "15", "--odd.bin"}, true, "15", "--odd.bin",
                        2, nullptr, -1, ""},
        CommandLineCase{"DashAloneIsPositional", {"15", "-"}, true, "15", "-", 2, nullptr, -1, ""},
        CommandLineCase{"WaitOfZero", {"--wait-started", "0", "15"}, true, "15", nullptr, 1,
                        nullptr, 0, ""},
        CommandLineCase{"WaitWithMilliseconds", {"--wait-started=0.125"}, true, nullptr, nullptr, 0,
                        nullptr, 125, ""},
        CommandLineCase{"WaitOfTenMinutes", {"--wait-started=600"}, true, nullptr, nullptr, 0,
                        nullptr, 600000, ""},
        // What used to run a full update with the option ignored.
        CommandLineCase{"UnknownOptionAfterTheImage", {"15", "a.bin", "--dry-run"}, false, nullptr,
                        nullptr, 0, nullptr, -1,
                        "flasher: unknown option \"--dry-run\" (flasher --help lists the options)\n"},
        CommandLineCase{"NegativeNumberIsAnOption", {"-1", "a.bin"}, false, nullptr, nullptr, 0,
                        nullptr, -1,
                        "flasher: unknown option \"-1\" (flasher --help lists the options)\n"},
        CommandLineCase{"ValueMissing", {"15", "--device"}, false, nullptr, nullptr, 0, nullptr, -1,
                        "flasher: --device needs a value\n"},
        CommandLineCase{"EmptyDevice", {"--device="}, false, nullptr, nullptr, 0, nullptr, -1,
                        "flasher: --device needs a device path, such as /dev/i2c-1\n"},
        CommandLineCase{"WaitNotANumber", {"--wait-started", "5s"}, false, nullptr, nullptr, 0,
                        nullptr, -1,
                        "flasher: --wait-started takes a number of seconds from 0 to 600, such as 5 "
                        "or 0.5, not \"5s\"\n"},
        CommandLineCase{"WaitTooLong", {"--wait-started=601"}, false, nullptr, nullptr, 0, nullptr,
                        -1,
                        "flasher: --wait-started takes a number of seconds from 0 to 600, such as 5 "
                        "or 0.5, not \"601\"\n"},
        CommandLineCase{"WaitNegative", {"--wait-started=-1"}, false, nullptr, nullptr, 0, nullptr,
                        -1,
                        "flasher: --wait-started takes a number of seconds from 0 to 600, such as 5 "
                        "or 0.5, not \"-1\"\n"}),
    testing_support::CaseName());

// --bootloader-address: a 7-bit address in hexadecimal that no reserved
// block holds, for a board whose chip's bootloader does not answer at 0x41.
struct BootloaderAddressCase {
  const char* name;
  const char* text;
  int address;  // -1: refused
};

class BootloaderAddressTest : public testing_support::BoardFixture,
                              public ::testing::WithParamInterface<BootloaderAddressCase> {};

TEST_P(BootloaderAddressTest, TakesSevenBitAddressesThatNoDeviceIsDeniedAndNothingElse) {
  std::string option = "--bootloader-address";
  std::string value = GetParam().text;
  std::string program = "flasher";
  char* argv[] = {program.data(), option.data(), value.data(), nullptr};
  CommandLine line;
  bool accepted = false;
  const std::string hint = PrintedOn(2, [&] { accepted = ParseCommandLine(3, argv, &line); });
  EXPECT_EQ(accepted, GetParam().address >= 0) << hint;
  EXPECT_EQ(line.bootloader_address, GetParam().address);
  if (GetParam().address < 0) {
    EXPECT_EQ(hint, "flasher: --bootloader-address takes the bootloader's 7-bit I2C address in "
                    "hexadecimal, 08 to 77 (41 for STM32F09x, 3b for STM32F07x), not \"" +
                        value + "\"\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BootloaderAddressTest,
    ::testing::Values(BootloaderAddressCase{"F07x", "3b", 0x3B},
                      BootloaderAddressCase{"PrefixAndUpperCase", "0x3B", 0x3B},
                      BootloaderAddressCase{"LeadingZeros", "0003e", 0x3E},
                      BootloaderAddressCase{"Lowest", "08", 0x08},
                      BootloaderAddressCase{"Highest", "77", 0x77},
                      BootloaderAddressCase{"Reserved", "07", -1},
                      BootloaderAddressCase{"ReservedAbove", "78", -1},
                      BootloaderAddressCase{"NotSevenBits", "141", -1},
                      BootloaderAddressCase{"LongNumber", "10000000041", -1},
                      BootloaderAddressCase{"NotHexadecimal", "3g", -1},
                      BootloaderAddressCase{"Empty", "", -1}),
    testing_support::CaseName());

}  // namespace
