// One update run of the real flasher executable on the virtual board: the
// command line, the channels, the image file, the entry request, Get, the
// exit status, the clean-up and the interrupt handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::Capture;
using testing_support::Lines;
using testing_support::ProgramRun;
using testing_support::TemporaryDirectory;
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
  void SetUp() override { WriteFile(Path("image.bin"), std::string(5000, '\x5a')); }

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
  EXPECT_EQ(run.err, "");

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
  const char* bound_address;             // what the application channel is bound to
};

class CommandLineTest : public FlasherRunTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, UsageAddressAndImagePath) {
  // The default image file, in the working directory.
  WriteFile(Path("Brimvex.elf.binary"), std::string(300, '\x11'));
  const ProgramRun run = Flash(GetParam().arguments);
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<std::string> expected = GetParam().first_lines;
  for (std::string& line : expected) {
    if (const auto at = line.find("PROGRAM"); at != std::string::npos) line.replace(at, 7, FLASHER);
  }
  const std::vector<std::string> printed = Lines(run.out);
  ASSERT_GE(printed.size(), expected.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_THAT(TranscriptMatching("bind fd 4"),
              ElementsAre(std::string("bind fd 4 to ") + GetParam().bound_address + " -> 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"None",
                        {},
                        {"Usage: PROGRAM <address> <input file path>",
                         "Example: PROGRAM 14 ./Filename.binary", "attempting to default address 15",
                         "Using default input file path Brimvex.elf.binary", "Starting bootloader "},
                        "0x15"},
        CommandLineCase{"AddressOnly",
                        {"15"},
                        {"Usage: PROGRAM <address> <input file path>",
                         "Example: PROGRAM 14 ./Filename.binary", "using address 15",
                         "Using default input file path Brimvex.elf.binary", "Starting bootloader "},
                        "0x15"},
        // Arguments beyond the second are ignored after the usage lines.
        CommandLineCase{"ExtraArguments",
                        {"15", "image.bin", "more"},
                        {"Usage: PROGRAM <address> <input file path>",
                         "Example: PROGRAM 14 ./Filename.binary", "using address 15",
                         "Input file image.bin", "Starting bootloader "},
                        "0x15"},
        CommandLineCase{"HexPrefix", {"0x15", "image.bin"}, {"using address 15", "Input file image.bin"}, "0x15"},
        // Only the low 8 bits of the number are kept.
        CommandLineCase{"HighBitsDropped", {"315", "image.bin"}, {"using address 15"}, "0x15"},
        // Conversion stops at the first character that is no hex digit.
        CommandLineCase{"TrailingText", {"15zz", "image.bin"}, {"using address 15"}, "0x15"}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, AnAddressAbove7BitsCannotBeBoundAndEndsWithMinusOne) {
  const ProgramRun run = Flash({"1FF", "image.bin"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "using address ff\n"
            "Failed to acquire bus access and/or talk to slave.\n"
            "Error opening I2C ports, aborting\n");
  ExpectBusDescriptorsClosedOnce();
}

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
};

class ChannelFailureTest : public FlasherRunTest,
                           public ::testing::WithParamInterface<ChannelFailure> {};

TEST_P(ChannelFailureTest, BothOpensAreTriedBothReleasedAndNoImageIsOpened) {
  // Not even a missing image is noticed: the run ends before it.
  const ProgramRun run = Flash({"15", "missing.bin"}, {"--fault", GetParam().fault});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string("using address 15\n") + GetParam().printed +
                         "Error opening I2C ports, aborting\n");
  EXPECT_EQ(TranscriptMatching("open").size(), 2U);
  EXPECT_THAT(TranscriptMatching("write"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelFailureTest,
    ::testing::Values(
        // The complaint has no line end of its own.
        ChannelFailure{"BootloaderChannelOpen", "open-fail=1", "Failed to open the bus."},
        ChannelFailure{"ApplicationChannelOpen", "open-fail=2", "Failed to open the bus."},
        ChannelFailure{"BootloaderChannelBind", "bind-fail=1",
                       "Failed to acquire bus access and/or talk to slave.\n"},
        ChannelFailure{"ApplicationChannelBind", "bind-fail=2",
                       "Failed to acquire bus access and/or talk to slave.\n"}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// The image file

TEST_F(FlasherRunTest, AMissingImageEndsWithMinusTwoBeforeAnyByteIsSent) {
  const ProgramRun run = Flash({"15", "missing.bin"});
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "using address 15\nInput file missing.bin\nUnable to open input file!\n");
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
        // One byte more than a signed 32-bit count holds (a sparse file).
        BadImage{"TooLarge",
                 [](const std::string& p) {
                   WriteFile(p, "");
                   ASSERT_EQ(truncate(p.c_str(), 2147483648LL), 0);
                 },
                 "larger than 2147483647 bytes"}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, AnEmptyImageIsAccepted) {
  WriteFile(Path("empty.bin"), "");
  const ProgramRun run = Flash({"15", "empty.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(Lines(run.out), testing::IsSupersetOf(kGetReport));
}

// ---------------------------------------------------------------------------
// Get

struct GetFailure {
  const char* name;
  std::vector<std::string> board_options;
  std::vector<std::string> last_lines;
};

class GetFailureTest : public FlasherRunTest, public ::testing::WithParamInterface<GetFailure> {};

TEST_P(GetFailureTest, EndsWithMinusThreeAfterCleanUp) {
  const ProgramRun run = Flash({"15", "image.bin"}, GetParam().board_options);
  EXPECT_EQ(run.status, 253);
  const std::vector<std::string> printed = Lines(run.out);
  const auto& last = GetParam().last_lines;
  ASSERT_GE(printed.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(printed.end() - static_cast<long>(last.size()), printed.end()), last);
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Get, GetFailureTest,
    ::testing::Values(
        // Nothing answers the entry request, and no bootloader answers Get.
        GetFailure{"FirmwareAbsent", {"--fault", "firmware-absent"},
                   {"Sending get command ", "error receiving data -1"}},
        GetFailure{"BootloaderSilent", {"--fault", "bootloader-silent"},
                   {"Sending get command ", "error receiving data -1"}},
        // Transfer 4 is the first read of the ACK wait.
        GetFailure{"FirstByteRefused", {"--fault", "refuse=4"},
                   {"Sending get command ", "no ack 1f", "error receiving data -2"}},
        GetFailure{"CountTooLarge", {"--fault", "get-count=20"},
                   {"bytesRead 13  dataLen 32", "error receiving data -4"}},
        GetFailure{"ClosingAckMissing", {"--fault", "nack=6"},
                   {"ack 79", "data: b, 10, 92", "error receiving data -5"}},
        GetFailure{"ClosingAckRefused", {"--fault", "refuse=6"},
                   {"ack 1f", "data: b, 10, 92", "error receiving data -6"}}),
    testing_support::CaseName());

TEST_F(FlasherRunTest, ABootloaderThatNeverAnswersIsGivenUpAfter200PausesOf10ms) {
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "bootloader-silent"});
  EXPECT_EQ(run.status, 253);
  EXPECT_EQ(TranscriptMatching("read").size(), 201U);
  // Two after the entry request writes, one before Receive, 200 in the wait.
  EXPECT_EQ(TranscriptMatching("sleep 10000 us").size(), 203U);
}

// ---------------------------------------------------------------------------
// The interrupt handler

class InterruptTest : public FlasherRunTest, public ::testing::WithParamInterface<Capture> {};

TEST_P(InterruptTest, ClosesTheChannelPrintsItsLineInPlaceAndTheRunFailsAtItsNextExchange) {
  // Transfer 4 is the first read of the Get wait: the channel is closed just
  // before it, the wait runs through its retries, and Get fails.
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "sigint-transfer=4"}, GetParam());
  EXPECT_EQ(run.status, 253);
  EXPECT_EQ(run.out,
            "using address 15\nInput file image.bin\nStarting bootloader \n"
            "Starting bootloader old firmware\nSending get command \n"
            "Server stopped\nerror receiving data -1\n");
  const std::vector<std::string> transcript = Transcript();
  const auto signal = std::find(transcript.begin(), transcript.end(), "SIGINT");
  ASSERT_NE(signal, transcript.end());
  EXPECT_THAT(std::vector<std::string>(signal + 1, signal + 4),
              ElementsAre("flush fd 3 output -> -1 (ENOTTY)", "close fd 3 -> 0", "sleep 100 us"));
  // No read reaches the bus after the close; the retries and pauses still run.
  EXPECT_THAT(TranscriptMatching("read"), IsEmpty());
  EXPECT_EQ(TranscriptMatching("sleep 10000 us").size(), 203U);
  ExpectBusDescriptorsClosedOnce();
}

INSTANTIATE_TEST_SUITE_P(Stdout, InterruptTest, ::testing::Values(Capture::kFile, Capture::kPipe),
                         [](const auto& param) {
                           return param.param == Capture::kFile ? "File" : "Pipe";
                         });

TEST_F(FlasherRunTest, AnInterruptBeforeTheImageIsOpenedCannotMakeGetReadTheImage) {
  // The handler runs before the application channel's bind and frees
  // descriptor 3, which the image file then gets. The image is all ACK bytes,
  // so that any read of it would look like a bootloader answering.
  WriteFile(Path("image.bin"), std::string(65536, '\x79'));
  const ProgramRun run = Flash({"15", "image.bin"}, {"--fault", "sigint-bind=2"});
  EXPECT_EQ(run.status, 253);
  EXPECT_THAT(run.out, HasSubstr("Server stopped\n"));
  EXPECT_THAT(run.out, HasSubstr("error receiving data -1\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("bytesRead")));
  // The Get frame went nowhere: the channel was marked closed.
  EXPECT_THAT(TranscriptMatching("write fd 3"), IsEmpty());
  ExpectBusDescriptorsClosedOnce();
}

}  // namespace
