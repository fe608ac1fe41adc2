// One update run of the real flasher executable on the virtual board: the
// command line, the channels, the image file, the entry request, Get, the
// exit status, the clean-up and the interrupt handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "process.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::Capture;
using testing_support::Lines;
using testing_support::NewImage;
using testing_support::ProgramRun;
using testing_support::TemporaryDirectory;
using testing_support::Terminal;
using testing_support::WriteBytes;
using testing_support::WriteFile;

// The lines of a successful Get, as the run prints them.
const std::vector<std::string> kGetReport{
    "Sending get command ",
    "bytesRead 13  dataLen 11",
    "ack 79",
    "data: b, 10, 92",
    "data received 11",
    "bootloader version: 10",
    "commands: 0, 1, 2, 11, 21, 31, 44, 63, 73, 82",
};

const std::vector<std::string> kEntryRequest{"Starting bootloader ",
                                             "Starting bootloader old firmware"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class FlasherRunTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteBytes(Path("image.bin"), NewImage(5000)); }

  std::string Path(const std::string& name) const { return board_.dir().Join(name); }

  ProgramRun Flash(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& board_options = {},
                   Capture capture = Capture::kFile) const {
    return board_.Flash(arguments, board_options, capture);
  }
  std::vector<std::string> Transcript() const { return board_.Transcript(); }
  std::vector<std::string> TranscriptMatching(const std::string& start) const {
    return board_.TranscriptMatching(start);
  }
  std::vector<std::string> Transfers() const { return board_.Transfers(); }
  bool FlashHoldsTheImage() const {
    return vboard::FlashHoldsImage(board_.Board()->flash(),
                                   testing_support::ReadBytes(Path("image.bin")));
  }

  // Every descriptor opened on the bus was closed exactly once.
  void ExpectBusDescriptorsClosedOnce() const {
    std::vector<std::string> opened, closed;
    for (const std::string& line : Transcript()) {
      if (line.starts_with("open /dev/i2c-1 -> ") && line.find("-> -1") == std::string::npos) {
        opened.push_back(line.substr(line.rfind(' ') + 1));
      }
      if (line.starts_with("close fd ")) closed.push_back(line.substr(9, line.find(' ', 9) - 9));
    }
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed) << testing::PrintToString(Transcript());
  }

  testing_support::BoardRun board_;
};

// ---------------------------------------------------------------------------
// The road of a run up to Get

TEST_F(FlasherRunTest, RunsTheEntryRequestAndGetAndReportsTheBootloader) {
  const ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> expected =
      Concat({{"using address 15", "Input file image.bin"}, kEntryRequest, kGetReport});
  const std::vector<std::string> printed = Lines(run.out);
  ASSERT_GE(printed.size(), expected.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(expected.size())),
            expected);
  // The board's own part has the empty check: no word of BOOT0 before the
  // first erase. After Go, the new firmware's answer (it starts in 50 ms on
  // this board).
  EXPECT_THAT(run.err, testing::MatchesRegex("flasher: the new firmware answers at 0x15, 5[0-9] ms "
                                             "after it was started\n"));

  const std::vector<std::string> transcript = Transcript();
  ASSERT_GE(transcript.size(), 13U);
  EXPECT_THAT(std::vector<std::string>(transcript.begin(), transcript.begin() + 13),
              ElementsAre("open /dev/i2c-1 -> 3", "bind fd 3 to 0x41 -> 0",
                          "open /dev/i2c-1 -> 4", "bind fd 4 to 0x15 -> 0",
                          // The current firmware leaves at the first form; the
                          // second finds nobody at its address.
                          "write fd 4 @0x15 fe 01 fe -> 3", "sleep 10000 us",
                          "write fd 4 @0x15 fe 01 -> -1 (ENXIO)", "sleep 10000 us",
                          "write fd 3 @0x41 00 ff -> 2", "sleep 10000 us",
                          "read fd 3 @0x41 1 -> 1: 79",
                          "read fd 3 @0x41 13 -> 13: 0b 10 00 01 02 11 21 31 44 63 73 82 92",
                          "read fd 3 @0x41 1 -> 1: 79"));
  ExpectBusDescriptorsClosedOnce();
}

TEST_F(FlasherRunTest, AnOldFirmwareLeavesAtTheSecondFormOfTheEntryRequest) {
  const ProgramRun run = Flash({"15", "image.bin"}, {"--old-entry-form"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(TranscriptMatching("write fd 4"),
              ElementsAre("write fd 4 @0x15 fe 01 fe -> 3", "write fd 4 @0x15 fe 01 -> 2"));
}

TEST_F(FlasherRunTest, ABoardAlreadyInItsBootloaderIgnoresTheEntryRequestAndAnswersGet) {
  const ProgramRun run = Flash({"15", "image.bin"}, {"--in-bootloader"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(Lines(run.out), testing::IsSupersetOf(kGetReport));
  EXPECT_THAT(TranscriptMatching("write fd 4"),
              ElementsAre("write fd 4 @0x15 fe 01 fe -> -1 (ENXIO)",
                          "write fd 4 @0x15 fe 01 -> -1 (ENXIO)"));
}

// ---------------------------------------------------------------------------
// The command line

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> first_lines;  // with PROGRAM for the program name
  const char* bound_address;             // what the application channel is bound to; nullptr:
                                         // refused with -1 before the bus is opened
  std::string hint;                      // standard error, when refused
};

class CommandLineTest : public FlasherRunTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, UsageAddressAndImagePath) {
  // The default image file, in the working directory.
  WriteBytes(Path("Brimvex.elf.binary"), NewImage(300));
  const ProgramRun run = Flash(GetParam().arguments);
  const bool refused = GetParam().bound_address == nullptr;
  EXPECT_EQ(run.status, refused ? 255 : 0) << run.out;
  std::vector<std::string> expected = GetParam().first_lines;
  for (std::string& line : expected) {
    if (const auto at = line.find("PROGRAM"); at != std::string::npos) line.replace(at, 7, FLASHER);
  }
  const std::vector<std::string> printed = Lines(run.out);
  if (refused) {
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(run.err, GetParam().hint);
    EXPECT_THAT(Transcript(), IsEmpty());
    return;
  }
  ASSERT_GE(printed.size(), expected.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_THAT(TranscriptMatching("bind fd 4"),
              ElementsAre(std::string("bind fd 4 to ") + GetParam().bound_address + " -> 0"));
}

const std::vector<std::string> kUsageLines{"Usage: PROGRAM <address> <input file path>",
                                           "Example: PROGRAM 14 ./Filename.binary"};

std::string NoSevenBitAddress(const std::string& text) {
  return "flasher: \"" + text + "\" is no 7-bit I2C address (00 to 7f): give the firmware's "
         "address in hexadecimal, for example 15\n";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"None",
                        {},
                        {"Usage: PROGRAM <address> <input file path>",
                         "Example: PROGRAM 14 ./Filename.binary", "attempting to default address 15",
                         "Using default input file path Brimvex.elf.binary", "Starting bootloader "},
                        "0x15", ""},
        CommandLineCase{"AddressOnly",
                        {"15"},
                        {"Usage: PROGRAM <address> <input file path>",
                         "Example: PROGRAM 14 ./Filename.binary", "using address 15",
                         "Using default input file path Brimvex.elf.binary", "Starting bootloader "},
                        "0x15", ""},
        CommandLineCase{"HexPrefix", {"0x15", "image.bin"}, {"using address 15", "Input file image.bin"}, "0x15", ""},
        // What fw-*.bin expands to when it matches two files: nothing is
        // written, neither of them is taken for the image.
        CommandLineCase{"ThirdArgument",
                        {"15", "image.bin", "more"},
                        kUsageLines,
                        nullptr,
                        "flasher: \"more\" is one argument too many: give the address and one "
                        "image file (did a pattern such as fw-*.bin match several files?)\n"},
        // A number above 0x7f names no device; its low 8 bits would name
        // another one (0x55, an EEPROM, for 0x155).
        CommandLineCase{"AboveSevenBits", {"--verify", "0x155", "image.bin"}, kUsageLines, nullptr,
                        NoSevenBitAddress("0x155")},
        CommandLineCase{"HighBitsOfTheFirmwaresAddress", {"315", "image.bin"}, kUsageLines, nullptr,
                        NoSevenBitAddress("315")},
        CommandLineCase{"AboveEightBits", {"1FF", "image.bin"}, kUsageLines, nullptr,
                        NoSevenBitAddress("1FF")},
        // Longer than a 32-bit long: refused on every target alike.
        CommandLineCase{"LongerThan32Bits", {"100000015", "image.bin"}, kUsageLines, nullptr,
                        NoSevenBitAddress("100000015")}),
    testing_support::CaseName());

// Help and version: printed on standard output, and nothing is opened.
struct InformationRequest {
  const char* name;
  std::vector<std::string> arguments;
  std::string printed;  // how it starts, with PROGRAM for the program name
};

class InformationRequestTest : public FlasherRunTest,
                               public ::testing::WithParamInterface<InformationRequest> {};

constexpr const char* kUsage =
    "Usage: PROGRAM <address> <input file path>\nExample: PROGRAM 14 ./Filename.binary\n";

TEST_P(InformationRequestTest, IsPrintedAndTheRunEndsWithZeroBeforeTheBusIsOpened) {
  const ProgramRun run = Flash(GetParam().arguments);
  EXPECT_EQ(run.status, 0);
  std::string expected = GetParam().printed;
  for (std::size_t at; (at = expected.find("PROGRAM")) != std::string::npos;) {
    expected.replace(at, 7, FLASHER);
  }
  EXPECT_THAT(run.out, testing::StartsWith(expected));
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(Transcript(), IsEmpty());
  if (GetParam().printed != kUsage) return;
  // Help: after the usage lines, every option, the statuses in short and
  // where to read more, in lines a terminal shows whole.
  for (const char* option : {"--verify", "--if-different", "--read FILE", "--size BYTES",
                             "--backup FILE", "--info", "--device PATH", "--report FILE",
                             "--wait-started", "-h, --help", "--version"}) {
    EXPECT_THAT(run.out, HasSubstr(std::string("  ") + option)) << option;
  }
  for (const char* status : {"-1 ", "-2 ", "-3 ", "-8 ", "-11 ", "-12 ", "-13 "}) {
    EXPECT_THAT(run.out, HasSubstr(status)) << status;
  }
  EXPECT_THAT(run.out, HasSubstr("man flasher"));
  for (const std::string& line : Lines(run.out)) {
    if (line.starts_with("Usage: ") || line.starts_with("Example: ")) continue;
    EXPECT_LE(line.size(), 80U) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, InformationRequestTest,
    ::testing::Values(InformationRequest{"ShortHelp", {"-h"}, kUsage},
                      InformationRequest{"LongHelp", {"--help"}, kUsage},
                      InformationRequest{"HelpBeforeOtherArguments", {"--help", "15", "image.bin"},
                                         kUsage},
                      InformationRequest{"HelpAfterOtherArguments", {"15", "image.bin", "-h"},
                                         kUsage},
                      InformationRequest{"Version", {"--version"},
                                         std::string("flasher ") + FLASHER_VERSION + "\n"}),
    testing_support::CaseName());

// Reserved addresses: refused before the bus is opened, so that nothing is
// ever broadcast with the general call (0x00).
struct ReservedAddress {
  const char* name;
  std::vector<std::string> arguments;
  const char* address;  // as the refusal names it
};

class ReservedAddressTest : public FlasherRunTest,
                            public ::testing::WithParamInterface<ReservedAddress> {};

TEST_P(ReservedAddressTest, IsRefusedWithTheUsageAndWhyBeforeTheBusIsOpened) {
  const ProgramRun run = Flash(GetParam().arguments);
  EXPECT_EQ(run.status, 255);
  std::string expected = kUsage;
  for (std::size_t at; (at = expected.find("PROGRAM")) != std::string::npos;) {
    expected.replace(at, 7, FLASHER);
  }
  EXPECT_EQ(run.out, expected);  // the usage once, also when it was due anyway
  EXPECT_EQ(run.err, "flasher: \"" + GetParam().arguments[0] + "\" names address " +
                         GetParam().address +
                         ", which I2C reserves (0x00-0x07 and 0x78-0x7f belong to no device): "
                         "give the firmware's address in hexadecimal, for example 15\n");
  EXPECT_THAT(Transcript(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ReservedAddressTest,
    ::testing::Values(ReservedAddress{"GeneralCall", {"0", "image.bin"}, "0x00"},
                      ReservedAddress{"GeneralCallAlone", {"00"}, "0x00"},
                      ReservedAddress{"HighSpeedMasterCode", {"0x7", "image.bin"}, "0x07"},
                      ReservedAddress{"TenBitAddressing", {"78", "image.bin"}, "0x78"},
                      ReservedAddress{"FutureUse", {"7F", "image.bin"}, "0x7f"}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, AnAddressOf14IsUsedForTheEntryRequest) {
  const ProgramRun run = Flash({"14", "image.bin"}, {"--app-address", "14"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(TranscriptMatching("write fd 4"), ElementsAre("write fd 4 @0x14 fe 01 fe -> 3",
                                                            "write fd 4 @0x14 fe 01 -> -1 (ENXIO)"));
}

// ---------------------------------------------------------------------------
// The channels

struct ChannelFailure {
  const char* name;
  const char* fault;
  const char* printed;
  std::string hints;  // on standard error: the system's reason, and what to do
};

class ChannelFailureTest : public FlasherRunTest,
                           public ::testing::WithParamInterface<ChannelFailure> {};

TEST_P(ChannelFailureTest, BothOpensAreTriedBothReleasedAndNoImageIsOpened) {
  // Not even a missing image is noticed: the run ends before it.
  const ProgramRun run = Flash({"15", "missing.bin"}, {"--fault", GetParam().fault});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string("using address 15\n") + GetParam().printed +
                         "Error opening I2C ports, aborting\n");
  EXPECT_EQ(run.err, GetParam().hints);
  EXPECT_EQ(TranscriptMatching("open").size(), 2U);
  EXPECT_THAT(TranscriptMatching("write"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

const std::string kNotEnabled =
    "flasher: cannot open /dev/i2c-1 (No such file or directory): I2C is not enabled: enable it "
    "in the computer's configuration (the i2c-dev driver gives the bus its device) and restart\n";
const std::string kNoDriver =
    "flasher: cannot open /dev/i2c-1 (No such device): I2C is not enabled: enable it in the "
    "computer's configuration (the i2c-dev driver gives the bus its device) and restart\n";
const std::string kNotInGroup =
    "flasher: cannot open /dev/i2c-1 (Permission denied): run as root, or as a member of the "
    "group i2c (adduser USER i2c, then log in again)\n";
const std::string kNotPermitted =
    "flasher: cannot open /dev/i2c-1 (Operation not permitted): run as root, or as a member of "
    "the group i2c (adduser USER i2c, then log in again)\n";
std::string ClaimedByADriver(const char* address) {
  return std::string("flasher: cannot bind /dev/i2c-1 to address ") + address +
         " (Device or resource busy): a kernel driver has claimed this address: unbind or "
         "unload that driver\n";
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelFailureTest,
    ::testing::Values(
        // Each complaint on a line of its own: a script matching
        // "^Error opening" finds its line.
        ChannelFailure{"BootloaderChannelOpen", "open-fail=1", "Failed to open the bus.\n",
                       kNotEnabled},
        ChannelFailure{"ApplicationChannelOpen", "open-fail=2", "Failed to open the bus.\n",
                       kNotEnabled},
        // As an owner meets them: both opens fail for the same reason, and
        // the reason is given once.
        ChannelFailure{"I2cNotEnabled", "open-fail=1,open-fail=2",
                       "Failed to open the bus.\nFailed to open the bus.\n", kNotEnabled},
        ChannelFailure{"I2cDriverNotLoaded", "open-fail=1,open-fail=2,open-errno=ENODEV",
                       "Failed to open the bus.\nFailed to open the bus.\n", kNoDriver},
        ChannelFailure{"NotInGroupI2c", "open-fail=1,open-fail=2,open-errno=EACCES",
                       "Failed to open the bus.\nFailed to open the bus.\n", kNotInGroup},
        ChannelFailure{"NotPermitted", "open-fail=1,open-fail=2,open-errno=EPERM",
                       "Failed to open the bus.\nFailed to open the bus.\n", kNotPermitted},
        ChannelFailure{"BootloaderChannelBind", "bind-fail=1",
                       "Failed to acquire bus access and/or talk to slave.\n",
                       ClaimedByADriver("0x41")},
        ChannelFailure{"ApplicationAddressClaimedByADriver", "bind-fail=2",
                       "Failed to acquire bus access and/or talk to slave.\n",
                       ClaimedByADriver("0x15")},
        // A reason with no hint of its own: the system's text alone.
        ChannelFailure{"BindFailsOtherwise", "bind-fail=2,bind-errno=ENXIO",
                       "Failed to acquire bus access and/or talk to slave.\n",
                       "flasher: cannot bind /dev/i2c-1 to address 0x15 (No such device or "
                       "address)\n"}),
    testing_support::CaseName());

// On one terminal for the log and the hints, as an owner runs the flasher:
// each complaint and each hint on a line of its own; the second channel's
// hint, the same, is not repeated.
struct HintOnTerminal {
  const char* name;
  const char* fault;
  std::string after_address;  // on the terminal after "using address 15"
};

class HintOnTerminalTest : public FlasherRunTest,
                           public ::testing::WithParamInterface<HintOnTerminal> {};

TEST_P(HintOnTerminalTest, EachHintComesOnceOnALineOfItsOwn) {
  board_.NewBoard();
  const ProgramRun run = board_.FlashDirectly({"15", "image.bin"}, GetParam().fault, {}, {},
                                              Terminal::kStandardOutputAndError);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.terminal, "using address 15\n" + GetParam().after_address);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, HintOnTerminalTest,
    ::testing::Values(
        HintOnTerminal{"I2cNotEnabled", "open-fail=1,open-fail=2",
                       "Failed to open the bus.\n" + kNotEnabled +
                           "Failed to open the bus.\nError opening I2C ports, aborting\n"},
        HintOnTerminal{"NotInGroupI2c", "open-fail=1,open-fail=2,open-errno=EACCES",
                       "Failed to open the bus.\n" + kNotInGroup +
                           "Failed to open the bus.\nError opening I2C ports, aborting\n"},
        HintOnTerminal{"ApplicationChannelOpen", "open-fail=2",
                       "Failed to open the bus.\n" + kNotEnabled +
                           "Error opening I2C ports, aborting\n"},
        // A complaint that ends its line: the hint needs no line of its own.
        HintOnTerminal{"AddressClaimedByADriver", "bind-fail=2",
                       "Failed to acquire bus access and/or talk to slave.\n" +
                           ClaimedByADriver("0x15") + "Error opening I2C ports, aborting\n"}),
    testing_support::CaseName());

// A bus device that does not exist (--device naming the wrong bus): I2C is
// not enabled when no i2c-dev device stands beside it, else that one bus is
// missing, and the hint names the buses that are there.
struct MissingBus {
  const char* name;
  std::vector<std::string> beside;  // made in buses/ before the run
  std::string hint;
};

class MissingBusTest : public FlasherRunTest, public ::testing::WithParamInterface<MissingBus> {};

TEST_P(MissingBusTest, EachComplaintIsALineAndTheHintNamesWhatIsMissing) {
  ASSERT_EQ(mkdir(Path("buses").c_str(), 0700), 0);
  for (const std::string& name : GetParam().beside) WriteFile(Path("buses/" + name), "");
  const ProgramRun run = Flash({"--device", "buses/i2c-9", "15", "image.bin"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "using address 15\nFailed to open the bus.\nFailed to open the bus.\n"
                     "Error opening I2C ports, aborting\n");
  EXPECT_EQ(run.err, GetParam().hint);
  EXPECT_THAT(Transcript(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Channels, MissingBusTest,
    ::testing::Values(
        MissingBus{"NoBusAtAll", {"spidev0.0"},
                   "flasher: cannot open buses/i2c-9 (No such file or directory): I2C is not "
                   "enabled: enable it in the computer's configuration (the i2c-dev driver gives "
                   "the bus its device) and restart\n"},
        MissingBus{"OtherBuses", {"i2c-20", "i2c-3", "spidev0.0"},
                   "flasher: cannot open buses/i2c-9 (No such file or directory): this computer "
                   "has no bus buses/i2c-9 (its I2C buses: buses/i2c-3, buses/i2c-20): give the "
                   "board's bus with --device, or enable that bus in the computer's "
                   "configuration and restart\n"}),
    testing_support::CaseName());

std::string Drawn(const std::string& text) { return "\r" + text + "\033[K"; }

// Whether a line of text was written after the status line on its own line
// of the screen: a drawing followed by anything but another drawing or its
// erase.
bool TextAfterTheStatusLine(const std::string& terminal) {
  for (std::size_t end = terminal.find("\033[K"); end != std::string::npos;
       end = terminal.find("\033[K", end + 3)) {
    const bool erase = end > 0 && terminal[end - 1] == '\r';
    if (!erase && end + 3 < terminal.size() && terminal[end + 3] != '\r') return true;
  }
  return false;
}

// The progress line of a person's terminal, for each job: on standard error
// alone, or with the log on the same terminal. The log is byte for byte the
// one a script reads from a file, and the line leaves nothing behind.
struct ProgressCase {
  const char* name;
  std::vector<std::string> arguments;
  bool holding_the_image;                // the board was updated with the image first
  std::vector<std::string> begun_lines;  // each step's first line, in order
};

class ProgressLineTest : public FlasherRunTest,
                         public ::testing::WithParamInterface<ProgressCase> {
 protected:
  // The job on a new board of its own (holding the image, when the case says
  // so), with standard error and maybe standard output on a terminal.
  static ProgramRun Job(Terminal terminal) {
    testing_support::BoardRun board;
    board.NewBoard();
    WriteBytes(board.dir().Join("image.bin"), NewImage(5000));
    if (GetParam().holding_the_image) {
      EXPECT_EQ(board.FlashDirectly({"15", "image.bin"}).status, 0);
    }
    return board.FlashDirectly(GetParam().arguments, "", {}, {}, terminal);
  }
};

TEST_P(ProgressLineTest, OnATerminalTheLineShowsAndTheLogStaysAsItIs) {
  const ProgramRun plain = Job(Terminal::kNone);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);

  const ProgramRun watched = Job(Terminal::kStandardError);
  EXPECT_EQ(watched.status, 0);
  EXPECT_EQ(watched.out, plain.out);
  std::size_t at = 0;
  for (const std::string& line : GetParam().begun_lines) {
    at = watched.terminal.find(Drawn(line), at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  // Each step's line is erased when the step ends, before what follows it.
  const std::string last_hint = plain.err.empty() ? "" : Lines(plain.err).back() + "\n";
  EXPECT_THAT(watched.terminal, ::testing::EndsWith("\r\033[K" + last_hint));
  EXPECT_EQ(testing_support::WithoutStatusLine(watched.terminal), plain.err);
  EXPECT_FALSE(TextAfterTheStatusLine(watched.terminal));

  const ProgramRun shared = Job(Terminal::kStandardOutputAndError);
  EXPECT_EQ(shared.status, 0);
  EXPECT_FALSE(TextAfterTheStatusLine(shared.terminal));
  std::vector<std::string> log, hints;
  for (const std::string& line : Lines(testing_support::WithoutStatusLine(shared.terminal))) {
    (line.starts_with("flasher: ") ? hints : log).push_back(line);
  }
  EXPECT_EQ(log, Lines(plain.out));
  EXPECT_EQ(hints, Lines(plain.err));
}

// A 5000-byte image: 3 pages x 50 ms, 20 blocks x 73.17 ms written and read
// back = 1.5 s, 20 blocks x 36.39 ms read = 0.7 s; 64 KiB of flash read,
// 256 blocks: 9.3 s; the backup reads the 3 pages to be erased, 24 blocks:
// 0.9 s. Then the pace on the board's 100 kHz bus.
INSTANTIATE_TEST_SUITE_P(
    Jobs, ProgressLineTest,
    ::testing::Values(
        ProgressCase{"Update",
                     {"15", "image.bin"},
                     false,
                     {"erasing   0%, about 1 s left", "writing   0%, about 2 s left",
                      "writing  50%, about 1 s left"}},
        ProgressCase{"Verify",
                     {"--verify", "15", "image.bin"},
                     true,
                     {"verifying   0%, about 1 s left"}},
        ProgressCase{"Read", {"--read", "copy.bin", "--size", "65536", "15"}, false,
                     {"reading   0%, about 10 s left",
                                                                    "reading  50%, about 5 s left"}},
        ProgressCase{"BackupAndUpdate",
                     {"--backup", "old.bin", "15", "image.bin"},
                     false,
                     {"reading   0%, about 1 s left", "erasing   0%, about 1 s left",
                      "writing   0%, about 2 s left"}}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, ASecondFlasherOnTheSameBusIsRefusedBeforeItSendsAByte) {
  board_.NewBoard();
  // The first flasher stops just before its first transfer, with both of
  // its channels open and bound.
  auto first = board_.StartFlashing({"15", "image.bin"}, "stop-transfer=1", "first.log");
  ASSERT_TRUE(first->WaitUntilStopped());

  const ProgramRun second = board_.FlashDirectly({"15", "image.bin"});
  EXPECT_EQ(second.status, 255);
  EXPECT_EQ(second.out, "using address 15\nError opening I2C ports, aborting\n");
  EXPECT_EQ(second.err,
            "flasher: /dev/i2c-1 is in use by another process, another flasher most likely: "
            "wait until it has finished\n");
  // Its bootloader channel was never bound (the application channel took
  // the number it left), and nothing went out.
  EXPECT_THAT(TranscriptMatching("bind"), ElementsAre("bind fd 3 to 0x15 -> 0"));
  EXPECT_THAT(Transfers(), IsEmpty());
  ExpectBusDescriptorsClosedOnce();

  const ProgramRun first_run = first->ContinueToTheEnd();
  EXPECT_EQ(first_run.status, 0) << first_run.out << first_run.err;
  EXPECT_TRUE(FlashHoldsTheImage());

  // Once it is done, the bus is free again.
  EXPECT_EQ(board_.FlashDirectly({"15", "image.bin"}).status, 0);
}

// An interrupt while the bootloader channel is opened: the run says it was
// interrupted, not that the bus failed.
struct InterruptAtOpen {
  const char* name;
  const char* fault;
};

class InterruptAtOpenTest : public FlasherRunTest,
                            public ::testing::WithParamInterface<InterruptAtOpen> {};

TEST_P(InterruptAtOpenTest, ClosesTheChannelBeforeAnyByteIsSentAndSaysItWasInterrupted) {
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", GetParam().fault});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "using address 15\nServer stopped\nError opening I2C ports, aborting\n");
  EXPECT_EQ(run.err, "flasher: interrupted before the entry request: nothing was sent to the "
                     "board, and its firmware runs as before\n");
  // The application channel takes the number the closed one left.
  EXPECT_THAT(TranscriptMatching("bind"), ElementsAre("bind fd 3 to 0x15 -> 0"));
  EXPECT_THAT(Transfers(), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Channels, InterruptAtOpenTest,
    ::testing::Values(
        // After the open has made the descriptor, before the run has stored it.
        InterruptAtOpen{"AfterTheOpen", "sigint-open=1"},
        // Stored, not yet bound: the bind fails on the closed descriptor.
        InterruptAtOpen{"BeforeTheBind", "sigint-bind=1"}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// The image file

TEST_F(FlasherRunTest, AMissingImageEndsWithMinusTwoBeforeAnyByteIsSent) {
  const ProgramRun run = Flash({"15", "missing.bin"});
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "using address 15\nInput file missing.bin\nUnable to open input file!\n"
                     "missing.bin: No such file or directory\n");
  EXPECT_THAT(TranscriptMatching("write"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

struct BadImage {
  const char* name;
  void (*make)(const std::string& path);
  const char* why;
};

class BadImageTest : public FlasherRunTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImageTest, IsRefusedWithMinusTwoBeforeAnyByteIsSent) {
  const std::string path = Path("bad");
  GetParam().make(path);
  const ProgramRun run = Flash({"15", path});
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "using address 15\nInput file " + path + "\nUnable to open input file!\n" +
                         path + ": " + GetParam().why + "\n");
  EXPECT_THAT(TranscriptMatching("write"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Image, BadImageTest,
    ::testing::Values(
        BadImage{"Directory", [](const std::string& p) { mkdir(p.c_str(), 0700); },
                 "not a regular file"},
        // Opening a FIFO for reading would wait for a writer for ever.
        BadImage{"Fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
                 "not a regular file"},
        BadImage{"Device", [](const std::string& p) { symlink("/dev/zero", p.c_str()); },
                 "not a regular file"},
        // One byte more than a signed 32-bit count holds (a sparse file):
        // refused for its size without being read.
        BadImage{"TooLarge",
                 [](const std::string& p) {
                   WriteFile(p, "");
                   ASSERT_EQ(truncate(p.c_str(), 2147483648LL), 0);
                 },
                 "larger than 1048576 bytes (512 pages of 2048), more than the chip's flash"},
        // What cannot boot on the chip: with a vector table that does not
        // boot, a real chip would fault at every reset and be lost to its
        // owner. The whole table of reasons is tested with OpenImageFile.
        BadImage{"Empty", [](const std::string& p) { WriteFile(p, ""); },
                 "empty, not a firmware image"},
        BadImage{"OneByte", [](const std::string& p) { WriteFile(p, std::string(1, '\0')); },
                 "shorter than a vector table (8 bytes), not a firmware image"},
        BadImage{"Elf",
                 [](const std::string& p) {
                   WriteFile(p, std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(57, '\0'));
                 },
                 "an ELF file, not a raw image: convert it with objcopy -O binary"},
        BadImage{"HtmlPage",
                 [](const std::string& p) { WriteFile(p, "<!DOCTYPE html>\n<html>404</html>\n"); },
                 "text, not a raw image (an HTML page saved by a failed download?)"},
        BadImage{"NoVectorTable", [](const std::string& p) { WriteFile(p, std::string(5000, '\xa5')); },
                 "its first word is not an initial stack pointer in RAM: not a raw Cortex-M image"}),
    testing_support::CaseName());

// In real time the program's clock and its sleeps to a deadline are the
// system's, through the board's library: the update of a one-block image
// runs to its end with the pauses it makes on the virtual clock, each sleep
// taking no less than it asked of the system.
TEST_F(FlasherRunTest, InRealTimeTheUpdateSleepsOnTheSystemsClock) {
  // Without the wait for the new firmware, whose probes are as many as its
  // start takes in real time.
  testing_support::BoardRun virtual_board;
  WriteBytes(virtual_board.dir().Join("block.bin"), NewImage(256));
  ASSERT_EQ(virtual_board.Flash({"--wait-started=0", "15", "block.bin"}).status, 0);
  const std::size_t pauses = virtual_board.TranscriptMatching("sleep ").size();

  WriteBytes(Path("block.bin"), NewImage(256));
  const ProgramRun run = Flash({"--wait-started=0", "15", "block.bin"}, {"--realtime"});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> sleeps = TranscriptMatching("sleep ");
  EXPECT_EQ(sleeps.size(), pauses);
  for (const std::string& line : sleeps) {
    unsigned long asked = 0;
    unsigned long slept = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "sleep %lu us (slept %lu us)", &asked, &slept), 2) << line;
    EXPECT_GE(slept + 1, asked) << line << " (whole microseconds on both clocks)";
  }
}

// ---------------------------------------------------------------------------
// Get

struct GetFailure {
  const char* name;
  std::vector<std::string> board_options;
  std::vector<std::string> last_lines;
  std::string hint;  // on standard error
};

class GetFailureTest : public FlasherRunTest, public ::testing::WithParamInterface<GetFailure> {};

TEST_P(GetFailureTest, EndsWithMinusThreeAfterCleanUp) {
  const ProgramRun run = Flash({"15", "image.bin"}, GetParam().board_options);
  EXPECT_EQ(run.status, 253);
  const std::vector<std::string> printed = Lines(run.out);
  const auto& last = GetParam().last_lines;
  ASSERT_GE(printed.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(printed.end() - static_cast<long>(last.size()), printed.end()), last);
  EXPECT_EQ(run.err, GetParam().hint);
  ExpectBusDescriptorsClosedOnce();
}

// Get unanswered: the firmware did not restart into its bootloader, or it
// did and no bootloader answers where the flasher asks.
const std::string kGetUnanswered =
    "flasher: the bootloader did not answer at 0x41, and the firmware did not take the entry "
    "request at 0x15. Check both with i2cdetect -y 1: the firmware's address (stop the board's "
    "own service if it keeps the firmware busy), or a bootloader already waiting at another "
    "address, which --bootloader-address names; if nothing answers, the board may be running "
    "without firmware\n";
const std::string kGetSentAgain =
    "flasher: the bootloader refused Get (a command of an earlier run left unfinished?): sending "
    "it once more\n";
const std::string kBootloaderElsewhere =
    "flasher: the firmware at 0x15 took the entry request, but no bootloader answered at 0x41: "
    "this chip's bootloader may answer at another address (3b on STM32F07x, 3e on STM32F04x). "
    "i2cdetect -y 1 shows it now; give it with --bootloader-address and run again\n";

INSTANTIATE_TEST_SUITE_P(
    Get, GetFailureTest,
    ::testing::Values(
        // Nothing answers the entry request, and no bootloader answers Get.
        GetFailure{"FirmwareAbsent", {"--fault", "firmware-absent"},
                   {"Sending get command ", "error receiving data -1"}, kGetUnanswered},
        GetFailure{"BootloaderSilent", {"--fault", "bootloader-silent"},
                   {"Sending get command ", "error receiving data -1"}, kBootloaderElsewhere},
        // A part whose bootloader answers elsewhere (0x448 at 0x3b).
        GetFailure{"BootloaderAtAnotherAddress", {"--product-id", "448"},
                   {"Sending get command ", "error receiving data -1"}, kBootloaderElsewhere},
        // The bootloader answered: its own lines say how.
        // Transfer 4 is the first read of the ACK wait; a refused Get is
        // sent once more, and transfer 6 is the first read of its wait.
        GetFailure{"FirstByteRefusedTwice", {"--fault", "refuse=4,refuse=6"},
                   {"Sending get command ", "no ack 1f", "Sending get command ", "no ack 1f",
                    "error receiving data -2"},
                   kGetSentAgain},
        GetFailure{"CountTooLarge", {"--fault", "get-count=20"},
                   {"bytesRead 13  dataLen 32", "error receiving data -4"}, ""},
        GetFailure{"ClosingAckMissing", {"--fault", "nack=6"},
                   {"ack 79", "data: b, 10, 92", "error receiving data -5"}, ""},
        GetFailure{"ClosingAckRefused", {"--fault", "refuse=6"},
                   {"ack 1f", "data: b, 10, 92", "error receiving data -6"}, ""}),
    testing_support::CaseName());

// From the first erase on, a failed run leaves the board in its bootloader,
// and the owner is told that the same command finishes the update: it does.
// On a part without the empty check (0x448, whose bootloader answers at
// 0x3b) the owner is also told to keep the board powered, before the first
// erase and after the failure.
struct LaterFailure {
  const char* name;
  const char* fault;
  int status;
  bool boards_part = true;  // else 0x448
  const char* err = nullptr;  // when not the rerun hint of the part
};

class LaterFailureTest : public FlasherRunTest,
                         public ::testing::WithParamInterface<LaterFailure> {};

constexpr const char* kRerunFinishes =
    "flasher: the board now waits in its bootloader: running the same command again finishes "
    "the update\n";
// Page 0's erase never answered: nothing more was sent to find out what it did.
constexpr const char* kPageZeroUnknown =
    "flasher: the erase of page 0 did not answer, so nothing more was sent: whether the old "
    "firmware was erased is unknown. The board now waits in its bootloader: running the same "
    "command again finishes the update\n";
constexpr const char* kKeepPowered =
    "flasher: keep the board powered until the update has ended: from the first erase until the "
    "new firmware is complete, this chip (STM32F070xB/F071/F072) starts nothing by itself, and "
    "after a power cut only BOOT0 brings it back\n"
    "flasher: the board now waits in its bootloader: keep it powered and run the same command "
    "again, which finishes the update; after a power cut it starts nothing, and only BOOT0 brings "
    "it back (flasher(1), BOOT0)\n";

TEST_P(LaterFailureTest, SaysTheBoardWaitsInItsBootloaderAndTheSameCommandFinishesTheUpdate) {
  const LaterFailure& failure = GetParam();
  std::vector<std::string> arguments{"15", "image.bin"};
  std::vector<std::string> board_options{"--fault", failure.fault};
  if (!failure.boards_part) {
    arguments.insert(arguments.begin(), {"--bootloader-address", "3b"});
    board_options.insert(board_options.begin(), {"--product-id", "448"});
  }
  ProgramRun run = Flash(arguments, board_options);
  EXPECT_EQ(run.status, failure.status) << run.out;
  if (failure.err != nullptr) {
    EXPECT_EQ(run.err, failure.err);
  } else {
    EXPECT_EQ(run.err, failure.boards_part ? kRerunFinishes : kKeepPowered);
  }
  run = Flash(arguments);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.err, testing::EndsWith(" ms after it was started\n"));
  EXPECT_TRUE(FlashHoldsTheImage());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LaterFailureTest,
    ::testing::Values(LaterFailure{"ErasePageZeroNeverEnds", "erase-hangs", 252, true,
                                   kPageZeroUnknown},
                      // Transfer 26 is the ACK of the batch's command frame
                      // (after Get, Get ID and the read of the flash size).
                      LaterFailure{"EraseBatchRefused", "refuse=26", 251},
                      LaterFailure{"VerifyFails", "corrupt-read-at=0x08000000", 247},
                      LaterFailure{"EraseBatchRefusedWithoutTheEmptyCheck", "refuse=26", 251,
                                   false}),
    testing_support::CaseName());

// A board whose part's bootloader answers at 0x3b (0x448): found with
// --bootloader-address, and updated as at 0x41.
TEST_F(FlasherRunTest, ABootloaderAtAnotherAddressIsReachedWithBootloaderAddress) {
  const ProgramRun run =
      Flash({"--bootloader-address", "3b", "15", "image.bin"}, {"--product-id", "448"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(FlashHoldsTheImage());
  EXPECT_THAT(Transcript(), testing::Contains("bind fd 3 to 0x3b -> 0"));
  EXPECT_THAT(TranscriptMatching("write fd 3 @0x41"), IsEmpty());
  // Where the documented address is the one answered at, nothing is said of it.
  EXPECT_THAT(run.err, Not(HasSubstr("documents")));
}

// A chip answering where ST does not document its bootloader: one line.
TEST_F(FlasherRunTest, AChipThatAnswersAwayFromItsDocumentedAddressIsToldOnce) {
  const ProgramRun run =
      Flash({"15", "image.bin"}, {"--product-id", "448", "--bootloader-address", "41"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string line =
      "flasher: this chip (STM32F070xB/F071/F072, product ID 0x448) answered at 0x41; ST "
      "documents its bootloader at 0x3b (AN2606)\n";
  EXPECT_THAT(run.err, testing::StartsWith(line));
  EXPECT_EQ(run.err.find(line), run.err.rfind(line));
}

TEST_F(FlasherRunTest, ABootloaderThatNeverAnswersIsGivenUpAfter200PausesOf10ms) {
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "bootloader-silent"});
  EXPECT_EQ(run.status, 253);
  EXPECT_EQ(TranscriptMatching("read").size(), 201U);
  // Two after the entry request writes, one before Receive, 200 in the wait.
  EXPECT_EQ(TranscriptMatching("sleep 10000 us").size(), 203U);
}

// A bootloader left between the frames of a command (a run cut off) refuses
// the next frame once, Get's too: a refused Get is sent once more after the
// pause of its wait, and the update goes on.
TEST_F(FlasherRunTest, AGetRefusedOnceIsSentOnceMoreAndTheUpdateCompletes) {
  // Transfer 4 is the first read of Get's wait.
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "refuse=4"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Sending get command \nno ack 1f\nSending get command \n"
                                 "bytesRead 13  dataLen 11\n"));
  EXPECT_THAT(run.err, testing::StartsWith(kGetSentAgain));
  EXPECT_TRUE(FlashHoldsTheImage());
  const std::vector<std::string> transcript = Transcript();
  const auto refused = std::find(transcript.begin(), transcript.end(), "read fd 3 @0x41 1 -> 1: 1f");
  ASSERT_NE(refused, transcript.end());
  ASSERT_GE(transcript.end() - refused, 5);
  EXPECT_EQ(std::vector<std::string>(refused + 1, refused + 5),
            (std::vector<std::string>{"sleep 10000 us", "write fd 3 @0x41 00 ff -> 2",
                                      "sleep 10000 us", "read fd 3 @0x41 1 -> 1: 79"}));
}

// ---------------------------------------------------------------------------
// The interrupt handler

struct InterruptCase {
  const char* name;
  Capture capture;
  const char* signal;  // as the board's signal= fault names it
};

class InterruptTest : public FlasherRunTest,
                      public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, ClosesTheChannelPrintsItsLineInPlaceAndTheRunFailsAtItsNextExchange) {
  // Transfer 4 is the first read of the Get wait: the channel is closed just
  // before it, the wait runs through its retries, and Get fails.
  const ProgramRun run =
      Flash({"15", "image.bin"},
            {"--fault", std::string("sigint-transfer=4,signal=") + GetParam().signal},
            GetParam().capture);
  EXPECT_EQ(run.status, 253);
  EXPECT_EQ(run.out,
            "using address 15\nInput file image.bin\nStarting bootloader \n"
            "Starting bootloader old firmware\nSending get command \n"
            "Server stopped\nerror receiving data -1\n");
  // The interrupt has spoken: Get went unanswered because of it.
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> transcript = Transcript();
  const auto signal =
      std::find(transcript.begin(), transcript.end(), std::string("SIG") + GetParam().signal);
  ASSERT_NE(signal, transcript.end());
  EXPECT_THAT(std::vector<std::string>(signal + 1, signal + 4),
              ElementsAre("flush fd 3 output -> -1 (ENOTTY)", "close fd 3 -> 0", "sleep 100 us"));
  // No read reaches the bus after the close; the retries and pauses still run.
  EXPECT_THAT(TranscriptMatching("read"), IsEmpty());
  EXPECT_EQ(TranscriptMatching("sleep 10000 us").size(), 203U);
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(InterruptCase{"File", Capture::kFile, "INT"},
                      InterruptCase{"Pipe", Capture::kPipe, "INT"},
                      // A kill (SIGTERM) is an interrupt like Ctrl-C.
                      InterruptCase{"Terminate", Capture::kFile, "TERM"}),
    testing_support::CaseName());

// A terminal that goes away (SIGHUP) or a reader of the log that quits
// (SIGPIPE) in the middle of the blocks: the update goes on to its end.
class IgnoredSignalTest : public FlasherRunTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(IgnoredSignalTest, TheUpdateFinishes) {
  // Transfer 40 is in the middle of the block loop.
  const ProgramRun run = Flash(
      {"15", "image.bin"}, {"--fault", std::string("sigint-transfer=40,signal=") + GetParam()});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(Transcript(), testing::Contains(std::string("SIG") + GetParam()));
  EXPECT_THAT(run.out, Not(HasSubstr("Server stopped")));
  EXPECT_THAT(run.out, testing::EndsWith("Code executed successfully\n"));
  EXPECT_TRUE(FlashHoldsTheImage());
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignalTest, ::testing::Values("HUP", "PIPE"),
                         [](const auto& param) { return std::string(param.param); });

TEST_F(FlasherRunTest, AReaderOfTheLogThatHasGoneCostsTheLogNotTheUpdate) {
  // Every line of the log fails with EPIPE (and raises SIGPIPE).
  const ProgramRun run = Flash({"15", "image.bin"}, {}, Capture::kPipeWithoutReader);
  EXPECT_EQ(run.status, 0);
  // Standard error is no pipe: its lines still come, the last one the new
  // firmware's answer.
  EXPECT_THAT(run.err, testing::EndsWith(" ms after it was started\n"));
  EXPECT_TRUE(FlashHoldsTheImage());
}

// Started without descriptor 0, 1 or 2 (flasher ... >&-): the bus must not
// take their numbers, or the log would go out on it.
struct ClosedDescriptors {
  const char* name;
  std::vector<int> closed;
};

class ClosedDescriptorsTest : public FlasherRunTest,
                              public ::testing::WithParamInterface<ClosedDescriptors> {};

TEST_P(ClosedDescriptorsTest, TheBusTakesNoneOfTheirNumbersAndTheUpdateFinishes) {
  board_.NewBoard();
  const ProgramRun run = board_.FlashDirectly({"15", "image.bin"}, "", GetParam().closed);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(TranscriptMatching("open"),
              ElementsAre("open /dev/i2c-1 -> 3", "open /dev/i2c-1 -> 4"));
  EXPECT_TRUE(FlashHoldsTheImage());
}

INSTANTIATE_TEST_SUITE_P(
    Process, ClosedDescriptorsTest,
    ::testing::Values(ClosedDescriptors{"StandardInput", {0}},
                      ClosedDescriptors{"StandardOutput", {1}},
                      ClosedDescriptors{"StandardError", {2}},
                      ClosedDescriptors{"AllThree", {0, 1, 2}}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, AnInterruptBeforeTheImageIsOpenedCannotMakeGetReadTheImage) {
  // The handler runs before the application channel's bind and frees
  // descriptor 3, which the image file then gets. After its vector table the
  // image is all ACK bytes, so that a Get that read it would print what it got.
  std::vector<uint8_t> image = NewImage(65536);
  std::fill(image.begin() + 8, image.end(), 0x79);
  WriteBytes(Path("image.bin"), image);
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "sigint-bind=2"});
  EXPECT_EQ(run.status, 253);
  EXPECT_THAT(run.out, HasSubstr("Server stopped\n"));
  EXPECT_THAT(run.out, HasSubstr("error receiving data -1\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("bytesRead")));
  EXPECT_THAT(run.out, Not(HasSubstr("no ack")));
  // The Get frame went nowhere: the channel was marked closed.
  EXPECT_THAT(TranscriptMatching("write fd 3"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

}  // namespace
