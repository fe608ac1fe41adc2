// The bootloader link: channels, the Get exchange, single-byte operations
// and check bytes, against the virtual board.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"

namespace {

using testing_support::PrintTo;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::BoardFixture;
using testing_support::Join;
using testing_support::Repeat;

// ---------------------------------------------------------------------------
// Opening and closing the channels

class ChannelTest : public BoardFixture {};

TEST_F(ChannelTest, OpenI2CBindsTheBootloaderAddressAndKeepsTheDescriptor) {
  int fd = -1;
  const std::string printed = Printed([&] { fd = OpenI2C(kI2cBusPath); });
  EXPECT_GE(fd, 0);
  EXPECT_EQ(sysBootloaderFd, fd);
  EXPECT_EQ(printed, "");
  EXPECT_THAT(Exchange(), ElementsAre("open -> ok", "bind 0x41 -> ok"));
}

TEST_F(ChannelTest, OpenAppI2CBindsTheGivenAddressAndLeavesTheBootloaderChannelAlone) {
  sysBootloaderFd = 42;
  const int fd = OpenAppI2C(kI2cBusPath, 0x14);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(sysBootloaderFd, 42);
  EXPECT_THAT(Exchange(), ElementsAre("open -> ok", "bind 0x14 -> ok"));
  sysBootloaderFd = -1;
}

TEST_F(ChannelTest, BothChannelsAreCloseOnExec) {
  const int bootloader = OpenI2C(kI2cBusPath);
  const int application = OpenAppI2C(kI2cBusPath, 0x14);
  ASSERT_GE(bootloader, 0);
  ASSERT_GE(application, 0);
  EXPECT_NE(fcntl(bootloader, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(application, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(ChannelTest, OpenI2CRefusesABusThatAnotherChannelHoldsBeforeBindingIt) {
  const int first = OpenI2C(kI2cBusPath);
  ASSERT_GE(first, 0);
  MarkTranscript();
  int second = 0;
  std::string printed;
  const std::string hint = PrintedOn(STDERR_FILENO, [&] {
    printed = Printed([&] { second = OpenI2C(kI2cBusPath); });
  });
  EXPECT_EQ(second, -1);
  EXPECT_EQ(sysBootloaderFd, -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(hint,
            "flasher: /dev/i2c-1 is in use by another process, another flasher most likely: "
            "wait until it has finished\n");
  // Opened, found locked, closed: never bound, so nothing could reach the bus.
  EXPECT_THAT(Exchange(), ElementsAre("open -> ok", "close"));
  // The application channel is no second bootloader channel: it may share the bus.
  EXPECT_GE(OpenAppI2C(kI2cBusPath, 0x14), 0);
}

// What the run's interrupt handler does with the bootloader channel.
void CloseChannelOnInterrupt(int /*signal*/) { ClosePort(); }

TEST_F(ChannelTest, AnInterruptBetweenTheOpenAndTheStoreOfTheDescriptorClosesTheChannel) {
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = CloseChannelOnInterrupt;
  ASSERT_EQ(sigaction(SIGINT, &handler, &previous), 0);
  Fault("sigint-open=1");
  const int result = OpenI2C(kI2cBusPath);
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(sysBootloaderFd, -1);
  // The descriptor that the handler could not see yet is closed by the
  // opener, and never bound.
  EXPECT_THAT(Exchange(), ElementsAre("open -> ok", "SIGINT", "close"));
}

struct OpenFailure {
  const char* name;
  const char* fault;  // the board's fault for this call
  int (*open)();
  const char* printed;
  const char* hint;  // on standard error
  std::vector<std::string> exchange;
};

class OpenFailureTest : public BoardFixture, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ComplainsReturnsMinusOneAndLeavesNothingOpen) {
  std::string error;
  board_.faults() = *vboard::Faults::Parse(GetParam().fault, &error);
  int result = 0;
  std::string printed;
  const std::string hint = PrintedOn(STDERR_FILENO, [&] {
    printed = Printed([&] { result = GetParam().open(); });
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(sysBootloaderFd, -1);
  EXPECT_EQ(printed, GetParam().printed);
  EXPECT_EQ(hint, GetParam().hint);
  EXPECT_EQ(Exchange(), GetParam().exchange);
}

int OpenBootloader() { return OpenI2C(kI2cBusPath); }
int OpenApplication() { return OpenAppI2C(kI2cBusPath, 0x14); }
int OpenApplicationAt1ff() { return OpenAppI2C(kI2cBusPath, 0xFF); }  // "1ff" keeps 0xff

constexpr const char* kBusMissing = "Failed to open the bus.\n";
constexpr const char* kBindRefused = "Failed to acquire bus access and/or talk to slave.\n";

constexpr const char* kNotEnabled =
    "flasher: cannot open /dev/i2c-1 (No such file or directory): I2C is not enabled: enable it "
    "in the computer's configuration (the i2c-dev driver gives the bus its device) and restart\n";
constexpr const char* kNotAllowed =
    "flasher: cannot open /dev/i2c-1 (Permission denied): run as root, or as a member of the "
    "group i2c (adduser USER i2c, then log in again)\n";

// A descriptor whose bind failed is closed again. The hint follows the
// system's reason for the failure.
INSTANTIATE_TEST_SUITE_P(
    Channels, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"OpenI2CBusMissing", "open-fail=1", OpenBootloader, kBusMissing, kNotEnabled,
                    {"open -> fail"}},
        OpenFailure{"OpenI2CNotAllowed", "open-fail=1,open-errno=EACCES", OpenBootloader,
                    kBusMissing, kNotAllowed, {"open -> fail"}},
        OpenFailure{"OpenI2CBindRefused", "bind-fail=1", OpenBootloader, kBindRefused,
                    "flasher: cannot bind /dev/i2c-1 to address 0x41 (Device or resource busy): "
                    "a kernel driver has claimed this address: unbind or unload that driver\n",
                    {"open -> ok", "bind 0x41 -> fail", "close"}},
        OpenFailure{"OpenAppI2CBusMissing", "open-fail=1", OpenApplication, kBusMissing,
                    kNotEnabled, {"open -> fail"}},
        OpenFailure{"OpenAppI2CBindRefused", "bind-fail=1", OpenApplication, kBindRefused,
                    "flasher: cannot bind /dev/i2c-1 to address 0x14 (Device or resource busy): "
                    "a kernel driver has claimed this address: unbind or unload that driver\n",
                    {"open -> ok", "bind 0x14 -> fail", "close"}},
        // i2c-dev takes 7-bit addresses only.
        OpenFailure{"OpenAppI2CAddressAbove7Bits", "", OpenApplicationAt1ff, kBindRefused,
                    "flasher: cannot bind /dev/i2c-1 to address 0xff (Invalid argument): an I2C "
                    "address has 7 bits: give the firmware's address, 08 to 77\n",
                    {"open -> ok", "bind 0xff -> fail", "close"}}),
    testing_support::CaseName());

TEST_F(ChannelTest, ClosePortFlushesOutputClosesAndMarksTheChannelClosed) {
  OpenBootloaderChannel();
  ClosePort();
  EXPECT_EQ(sysBootloaderFd, -1);
  EXPECT_THAT(Exchange(), ElementsAre("flush output -> fail", "close"));

  // Again on the closed channel: nothing is printed and no call is made, so
  // no descriptor that reused the number can be closed.
  MarkTranscript();
  const std::string printed = Printed([] { ClosePort(); });
  EXPECT_EQ(printed, "");
  EXPECT_THAT(Exchange(), IsEmpty());
}

TEST_F(ChannelTest, CloseI2CClosesWithoutFlush) {
  OpenBootloaderChannel();
  CloseI2C();
  EXPECT_EQ(sysBootloaderFd, -1);
  EXPECT_THAT(Exchange(), ElementsAre("close"));
}

// ---------------------------------------------------------------------------
// The Get exchange

class GetTest : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    OpenBootloaderChannel();
  }

  // The transfers of this exchange, as faults number them: 1 is the Get
  // command frame, 2 the first read of the ACK wait, 3 the reply, 4 the
  // closing ACK.

  // SendGetCmd, the run's 10 ms pause, and Receive; what Receive printed.
  std::string RunGet() {
    SendGetCmd();
    clock_.Advance(10000);
    return Printed([this] { result_ = Receive(rcvData.data()); });
  }

  int result_ = 0;
};

TEST_F(GetTest, SendGetCmdIsOneWriteOfTheFrameAndNoRead) {
  EXPECT_EQ(SendGetCmd(), 2);
  EXPECT_THAT(Exchange(), ElementsAre("write 00 ff"));
}

TEST_F(GetTest, SendGetCmdReportsAFailedWrite) {
  Fault("nack=1");
  EXPECT_EQ(SendGetCmd(), -1);
}

TEST_F(GetTest, ReplyWithCountElevenIsReadAndReported) {
  const std::string printed = RunGet();
  EXPECT_EQ(result_, 11);
  EXPECT_EQ(printed, "bytesRead 13  dataLen 11\nack 79\ndata: b, 10, 92\n");
  EXPECT_THAT(Exchange(), ElementsAre("write 00 ff", "read 1 -> 79",
                                      "read 13 -> 0b 10 00 01 02 11 21 31 ... (13 bytes)",
                                      "read 1 -> 79"));
  // Count byte, version, then the eleven command codes.
  EXPECT_THAT(std::vector<uint8_t>(rcvData.begin(), rcvData.begin() + 13),
              ElementsAre(0x0B, 0x10, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82,
                          0x92));
}

TEST_F(GetTest, SilentBootloaderMeans201ReadsAnd200PausesThenMinusOneSilently) {
  board_.faults().bootloader_silent = true;
  const std::string printed = RunGet();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Exchange(), Join({{"write 00 ff -> fail"},
                              {"read 1 -> none"},
                              Repeat({"sleep 10000", "read 1 -> none"}, 200)}));
  EXPECT_EQ(ElapsedUs(), 10000U + 200U * 10000U);
}

TEST_F(GetTest, AnAnswerOnTheLastReadOfTheWaitStillCounts) {
  for (int transfer = 2; transfer <= 201; ++transfer) Fault("nack=" + std::to_string(transfer));
  RunGet();
  EXPECT_EQ(result_, 11);
  EXPECT_EQ(Sleeps(), std::vector<uint64_t>(200, 10000));
}

struct GetCase {
  const char* name;
  std::string faults;
  int result;
  std::string printed;
  int reads;  // reads made by Receive
};

class GetOutcomeTest : public GetTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetOutcomeTest, ResultLinesAndReads) {
  Fault(GetParam().faults);
  const std::string printed = RunGet();
  EXPECT_EQ(result_, GetParam().result);
  EXPECT_EQ(printed, GetParam().printed);
  EXPECT_EQ(transcript_.Of(vboard::Event::Kind::kRead).size(),
            static_cast<std::size_t>(GetParam().reads));
}

INSTANTIATE_TEST_SUITE_P(
    Get, GetOutcomeTest,
    ::testing::Values(
        // Refused at once: one line, and nothing more is read.
        GetCase{"FirstByteRefused", "refuse=2", -2, "no ack 1f\n", 1},
        GetCase{"CountZero", "get-count=0", 0, "bytesRead 13  dataLen 0\nack 79\ndata: 0, 10, 92\n", 3},
        GetCase{"CountThirteen", "get-count=0d", 13,
                "bytesRead 13  dataLen 13\nack 79\ndata: d, 10, 92\n", 3},
        // More than arrived: the closing ACK is not read.
        GetCase{"CountFourteen", "get-count=0e", -4, "bytesRead 13  dataLen 14\n", 2},
        // Taken unsigned: 255, never -1.
        GetCase{"CountAbove7f", "get-count=ff", -4, "bytesRead 13  dataLen 255\n", 2},
        // The buffer held zeros before the failed read.
        GetCase{"ReplyReadFails", "nack=3", -4, "bytesRead -1  dataLen 0\n", 2},
        // No closing byte: the line still shows the first ACK.
        GetCase{"ClosingAckMissing", "nack=4", -5, "bytesRead 13  dataLen 11\nack 79\ndata: b, 10, 92\n", 3},
        GetCase{"ClosingAckRefused", "refuse=4", -6, "bytesRead 13  dataLen 11\nack 1f\ndata: b, 10, 92\n", 3}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Single-byte operations

class SingleByteTest : public GetTest {};

TEST_F(SingleByteTest, ReceiveACKReturnsTheAckItselfNotZero) {
  SendGetCmd();
  int result = 0;
  const std::string printed = Printed([&] { result = ReceiveACK(); });
  EXPECT_EQ(result, 121);
  EXPECT_EQ(printed, "ack 79\n");
  EXPECT_THAT(Exchange(), ElementsAre("write 00 ff", "read 1 -> 79"));  // it waits for nothing
}

TEST_F(SingleByteTest, ReceiveACKWithoutAByteOrWithARefusal) {
  int result = 0;
  EXPECT_EQ(Printed([&] { result = ReceiveACK(); }), "ack 0\n");
  EXPECT_EQ(result, -5);
  Fault("refuse=3");
  SendGetCmd();
  EXPECT_EQ(Printed([&] { result = ReceiveACK(); }), "ack 1f\n");
  EXPECT_EQ(result, -6);
}

TEST_F(SingleByteTest, ReceiveByteNumReadsTheAckThenTheCount) {
  SendGetCmd();
  int result = 0;
  EXPECT_EQ(Printed([&] { result = ReceiveByteNum(); }), "dataLen 11\n");
  EXPECT_EQ(result, 11);
  EXPECT_THAT(Exchange(), ElementsAre("write 00 ff", "read 1 -> 79", "read 1 -> 0b"));
}

struct ByteNumCase {
  const char* name;
  std::string faults;
  int result;
  std::string printed;
};

class ReceiveByteNumFailureTest : public GetTest,
                                  public ::testing::WithParamInterface<ByteNumCase> {};

TEST_P(ReceiveByteNumFailureTest, CodeAndLine) {
  Fault(GetParam().faults);
  SendGetCmd();
  int result = 0;
  EXPECT_EQ(Printed([&] { result = ReceiveByteNum(); }), GetParam().printed);
  EXPECT_EQ(result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    ByteNum, ReceiveByteNumFailureTest,
    ::testing::Values(ByteNumCase{"NoAck", "nack=2", -1, ""},
                      ByteNumCase{"AckRefused", "refuse=2", -2, ""},
                      ByteNumCase{"NoCountByte", "nack=3", -3, "dataLen 0\n"}),
    testing_support::CaseName());

TEST_F(SingleByteTest, SendBytePausesHalfAMillisecondAfterEveryWrite) {
  EXPECT_EQ(SendByte(0x7F), 1);
  Fault("nack=2");
  EXPECT_EQ(SendByte(0x01), -1);
  EXPECT_THAT(Exchange(), ElementsAre("write 7f", "sleep 500", "write 01 -> fail", "sleep 500"));
}

// ---------------------------------------------------------------------------
// Check bytes

TEST(CheckByteTest, GetCheckSumIsTheXorOfTheCoveredBytes) {
  const std::array<uint8_t, 4> flash_base{0x08, 0x00, 0x00, 0x00};
  const std::array<uint8_t, 4> mixed{0x08, 0x00, 0x01, 0x00};
  const std::array<uint8_t, 3> high{0xFF, 0x80, 0x01};
  EXPECT_EQ(GetCheckSum(flash_base.data(), 4), 0x08);
  EXPECT_EQ(GetCheckSum(mixed.data(), 4), 0x09);
  EXPECT_EQ(GetCheckSum(high.data(), 3), 0x7E);  // a byte value, never negative
  EXPECT_EQ(GetCheckSum(flash_base.data(), 0), 0);
  EXPECT_EQ(GetCheckSum(flash_base.data(), -3), 0);
}

TEST(CheckByteTest, CalcFcsStoresTheXorOfPositionsOneToPosMinusOne) {
  std::array<uint8_t, 4> zero_at_end{0x7E, 0x12, 0x34, 0x00};
  calcFcs(zero_at_end.data(), 4);
  EXPECT_THAT(zero_at_end, ElementsAre(0x7E, 0x12, 0x34, 0x26));

  // The byte it replaces is part of the XOR.
  std::array<uint8_t, 4> value_at_end{0x7E, 0x12, 0x34, 0x56};
  calcFcs(value_at_end.data(), 4);
  EXPECT_THAT(value_at_end, ElementsAre(0x7E, 0x12, 0x34, 0x70));

  std::array<uint8_t, 2> first_only{0x7E, 0x12};
  calcFcs(first_only.data(), 1);
  EXPECT_THAT(first_only, ElementsAre(0x00, 0x12));
}

TEST(CheckByteTest, CalcFcsWithAPositionBelowOneWritesNothing) {
  // The buffer starts four bytes into the array: a store at position
  // pos - 1 would land on one of the guards before it.
  for (const int pos : {0, -1, -3}) {
    std::array<uint8_t, 7> guarded{0xA5, 0xA5, 0xA5, 0xA5, 0x7E, 0x12, 0x34};
    calcFcs(guarded.data() + 4, pos);
    EXPECT_THAT(guarded, ElementsAre(0xA5, 0xA5, 0xA5, 0xA5, 0x7E, 0x12, 0x34)) << "pos " << pos;
  }
}

}  // namespace
