// Time on the I2C bus: every transfer costs its bits at the bus clock, and a
// busy bootloader either leaves its address unacknowledged or, with clock
// stretching, holds the clock low until it is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "bootloader_bus.h"
#include "case_name.h"
#include "transcript.h"

namespace {

using board_testing::AddressFrame;
using board_testing::BootloaderBusTest;
using board_testing::Bytes;
using board_testing::DataFrame;
using board_testing::kAck;
using board_testing::kBase;

constexpr uint32_t kErasedArea = kBase + 0x8000;

vboard::BoardConfig Bus(uint32_t clock_hz, bool stretching = false) {
  vboard::BoardConfig config;
  config.bus_clock_hz = clock_hz;
  config.clock_stretching = stretching;
  return config;
}

// ---------------------------------------------------------------------------
// The bits of a transfer

struct TransferCase {
  const char* name;
  uint32_t clock_hz;
  std::vector<Bytes> before;  // frames sent (and their answers read) first
  bool read;                  // the transfer under test: a read of `length` bytes ...
  std::size_t length;
  Bytes written;              // ... or a write of these bytes
  bool acknowledged;
  uint64_t bus_ns;
};

void PrintTo(const TransferCase& param, std::ostream* out) { *out << param.name; }

class TransferTimeTest : public BootloaderBusTest,
                         public ::testing::WithParamInterface<TransferCase> {
 protected:
  TransferTimeTest() : BootloaderBusTest(Bus(GetParam().clock_hz)) {}
};

TEST_P(TransferTimeTest, CostsItsBitsOnTheWireAndTheClockMovesOnByThem) {
  const TransferCase& param = GetParam();
  Exchange(param.before);
  const uint64_t start = clock_.NowUs();
  const bool acknowledged = param.read ? ReadBytes(param.length).has_value() : Send(param.written);
  EXPECT_EQ(acknowledged, param.acknowledged);
  EXPECT_EQ(board_.last_transfer_time().bus_ns, param.bus_ns);
  EXPECT_EQ(board_.last_transfer_time().stretched_us, 0U);
  // Whole microseconds; a fraction waits for the next transfer.
  EXPECT_LE(clock_.NowUs() - start, (param.bus_ns + 999) / 1000);
  EXPECT_GE(clock_.NowUs() - start, param.bus_ns / 1000);
}

// START, address byte and its acknowledge bit, 9 bits a byte, STOP: 11 + 9n
// bits when acknowledged, 11 when not.
INSTANTIATE_TEST_SUITE_P(
    Bits, TransferTimeTest,
    ::testing::Values(
        TransferCase{"CommandFrameAt100kHz", 100000, {}, false, 0, {0x00, 0xFF}, true, 290000},
        TransferCase{"AckReadAt100kHz", 100000, {{0x00, 0xFF}}, true, 1, {}, true, 200000},
        TransferCase{"GetReplyAt400kHz", 400000, {{0x00, 0xFF}}, true, 13, {}, true, 320000},
        TransferCase{"ReadWithNothingToSendAt100kHz", 100000, {}, true, 1, {}, false, 110000},
        TransferCase{"UnansweredReadAt400kHz", 400000, {}, true, 1, {}, false, 27500},
        TransferCase{"DataFrameOf256BytesAt400kHz",
                     400000,
                     {{0x31, 0xCE}, AddressFrame(kErasedArea)},
                     false,
                     0,
                     DataFrame(Bytes(256, 0x5A)),
                     true,
                     5832500},
        TransferCase{"NoTimeWithoutABusClock", 0, {}, false, 0, {0x00, 0xFF}, true, 0}),
    testing_support::CaseName());

TEST(BusTimeTest, FractionsOfAMicrosecondAddUpAcrossTransfers) {
  vboard::Clock clock;
  vboard::Board board(Bus(400000), clock);
  Bytes byte(1);
  // Nothing answers at 0x50: 11 bits, 27.5 us each time.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(board.Read(0x50, byte));
  EXPECT_EQ(clock.NowUs(), 110U);
}

TEST(BusTimeTest, TheEntryRequestTakesItsBitsToo) {
  vboard::Clock clock;
  vboard::Board board(Bus(100000), clock);
  EXPECT_TRUE(board.Write(0x15, Bytes{0xFE, 0x01, 0xFE}));
  EXPECT_EQ(board.last_transfer_time().bus_ns, 380000U);
  EXPECT_EQ(clock.NowUs(), 380U);
  EXPECT_EQ(board.running(), vboard::Running::kBootloader);
}

// ---------------------------------------------------------------------------
// A busy bootloader: no acknowledge, or the clock held low

class BusyBootloaderTest : public BootloaderBusTest {
 protected:
  explicit BusyBootloaderTest(bool stretching) : BootloaderBusTest(Bus(100000, stretching)) {}

  // Write Memory of four bytes, up to the data frame: then the bootloader
  // programs for write_us. Returns the time the data frame ended.
  uint64_t StartWrite() {
    EXPECT_THAT(Exchange({{0x31, 0xCE}, AddressFrame(kErasedArea)}), ::testing::Each(kAck));
    EXPECT_TRUE(Send(DataFrame({1, 2, 3, 4})));
    return clock_.NowUs();
  }
};

class NoAcknowledgeWhileBusyTest : public BusyBootloaderTest {
 protected:
  NoAcknowledgeWhileBusyTest() : BusyBootloaderTest(false) {}
};

TEST_F(NoAcknowledgeWhileBusyTest, TheAddressIsRefusedUntilTheWriteIsDoneAndEachTryCostsItsBits) {
  const uint64_t done = StartWrite() + board_.config().write_us;
  int tries = 0;
  std::optional<uint8_t> answer;
  while (!(answer = Answer())) {
    ++tries;
    EXPECT_EQ(board_.last_transfer_time().bus_ns, 110000U);
  }
  EXPECT_EQ(answer, kAck);
  // 3000 us of programming, 110 us a try: the address phase of try 28 (at
  // 27 * 110 + 90 us) is the first after the write.
  EXPECT_EQ(tries, 27);
  EXPECT_EQ(clock_.NowUs(), done - 3000 + 27 * 110 + 200);
  EXPECT_EQ(board_.bootloader().BusyUs(), board_.config().write_us);
}

class ClockStretchingTest : public BusyBootloaderTest {
 protected:
  ClockStretchingTest() : BusyBootloaderTest(true) {}
};

TEST_F(ClockStretchingTest, AReadWaitsForTheEndOfTheWriteAndGetsItsAck) {
  const uint64_t data_frame_end = StartWrite();
  EXPECT_EQ(Answer(), kAck);
  // START and address (90 us), held until the write is done, then the
  // acknowledge bit, the byte and STOP (110 us).
  EXPECT_EQ(board_.last_transfer_time().stretched_us, board_.config().write_us - 90);
  EXPECT_EQ(board_.last_transfer_time().bus_ns, 200000U);
  EXPECT_EQ(clock_.NowUs(), data_frame_end + board_.config().write_us + 110);
}

TEST_F(ClockStretchingTest, AWriteWhileBusyWaitsTooAndIsTakenAsTheNextCommand) {
  const uint64_t data_frame_end = StartWrite();
  // The ACK of the write is still unread: the new command supersedes it.
  EXPECT_TRUE(Send({0x00, 0xFF}));
  EXPECT_EQ(board_.last_transfer_time().stretched_us, board_.config().write_us - 90);
  EXPECT_EQ(clock_.NowUs(), data_frame_end + board_.config().write_us + 200);
  EXPECT_EQ(Answer(), kAck);
  EXPECT_EQ(ReadBytes(1), Bytes{0x0B});
}

TEST_F(ClockStretchingTest, AnEraseThatNeverEndsHoldsTheClockUntilTheAdapterGivesUp) {
  Fault("erase-hangs");
  EXPECT_THAT(Exchange({{0x44, 0xBB}}), ::testing::ElementsAre(kAck));
  ASSERT_TRUE(Send({0xFF, 0xFF, 0x00}));
  const uint64_t start = clock_.NowUs();
  EXPECT_EQ(Answer(), std::nullopt);
  EXPECT_TRUE(board_.last_transfer_time().timed_out);
  EXPECT_EQ(board_.last_transfer_time().stretched_us, board_.config().bus_timeout_us);
  EXPECT_EQ(clock_.NowUs() - start, board_.config().bus_timeout_us + 110);
}

TEST_F(ClockStretchingTest, AnUnacknowledgedTransferNeverStretches) {
  StartWrite();
  Fault("nack=" + std::to_string(board_.transfers() + 1));
  EXPECT_EQ(Answer(), std::nullopt);
  EXPECT_FALSE(board_.last_transfer_time().timed_out);
  EXPECT_EQ(board_.last_transfer_time().stretched_us, 0U);
}

// A write that reaches the bootloader while it is busy breaks the protocol
// (the answer to the command before is unread): the board records it,
// whether the bus leaves the address unacknowledged or holds the clock. The
// reads that poll for the answer are none.
class WriteWhileBusyTest : public BusyBootloaderTest, public ::testing::WithParamInterface<bool> {
 protected:
  WriteWhileBusyTest() : BusyBootloaderTest(GetParam()) {}

  std::vector<std::string> Violations() const {
    std::vector<std::string> found;
    for (const vboard::HistoryEntry& entry : board_.history()) {
      if (entry.kind == vboard::HistoryEntry::Kind::kWriteWhileBusy) found.push_back(entry.ToText());
    }
    return found;
  }
};

TEST_P(WriteWhileBusyTest, IsRecordedAsAProtocolViolation) {
  const uint64_t data_frame_end = StartWrite();
  Send({0x00, 0xFF});
  const std::vector<std::string> violations = Violations();
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(violations[0], "run 1 t " + std::to_string(data_frame_end) + " write-while-busy 0x41");
  const auto read_back = vboard::HistoryEntry::FromText(violations[0]);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->ToText(), violations[0]);
}

TEST_P(WriteWhileBusyTest, PollingForTheAnswerAndWritingAfterItIsNone) {
  StartWrite();
  while (!Answer()) {
  }
  EXPECT_THAT(Exchange({{0x00, 0xFF}}), ::testing::ElementsAre(kAck));
  EXPECT_THAT(Violations(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Bus, WriteWhileBusyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "ClockStretching" : "NoAcknowledge");
                         });

// In real time the bits are only counted (the program's own time passes
// anyway), but a stretch is a real wait.
int real_sleeps = 0;
int CountedSleep(const timespec* request, timespec* remaining) {
  ++real_sleeps;
  return nanosleep(request, remaining);
}

TEST(RealTimeStretchTest, WaitsInRealTimeForTheBusyBootloader) {
  vboard::Clock clock(/*realtime=*/true);
  vboard::BoardConfig config = Bus(100000, true);
  config.boot_delay_us = 0;
  config.write_us = 200000;
  vboard::Board board(config, clock);
  board.set_real_time_sleeper(CountedSleep);
  board.EnterBootloader();
  Bytes answer(1);
  for (const Bytes& frame : {Bytes{0x31, 0xCE}, AddressFrame(kErasedArea)}) {
    ASSERT_TRUE(board.Write(vboard::kBootloaderAddress, frame));
    ASSERT_TRUE(board.Read(vboard::kBootloaderAddress, answer));
  }
  // The write is busy for 200 ms from the frame on, in real time: however
  // long this process takes to come to the read (milliseconds under an
  // emulator on a busy machine), the read waits and ends no earlier.
  const uint64_t before_write = clock.NowUs();
  ASSERT_TRUE(board.Write(vboard::kBootloaderAddress, DataFrame({1, 2, 3, 4})));
  real_sleeps = 0;
  ASSERT_TRUE(board.Read(vboard::kBootloaderAddress, answer));
  EXPECT_EQ(answer[0], kAck);
  EXPECT_GE(real_sleeps, 1);
  EXPECT_GE(clock.NowUs(), before_write + 200000U);
  EXPECT_GT(board.last_transfer_time().stretched_us, 100000U);
  EXPECT_EQ(board.last_transfer_time().bus_ns, 200000U);
}

// ---------------------------------------------------------------------------
// The transcript shows each transfer's bus time after its outcome

TEST(BusTimeTranscriptTest, TransferLinesEndWithTheirBusTimeAndStretch) {
  vboard::Event read{.kind = vboard::Event::Kind::kRead, .fd = 3, .address = 0x41,
                     .bytes = {0x79}, .amount = 1, .bus_ns = 50000, .stretched_us = 6760,
                     .result = 1};
  EXPECT_EQ(vboard::Transcript::Describe(read),
            "read fd 3 @0x41 1 -> 1: 79 (bus 50 us, stretched 6760 us)");
  vboard::Event write{.kind = vboard::Event::Kind::kWrite, .fd = 3, .address = 0x41,
                      .bytes = {0x00, 0xFF}, .bus_ns = 72500, .result = 2};
  EXPECT_EQ(vboard::Transcript::Describe(write), "write fd 3 @0x41 00 ff -> 2 (bus 72.5 us)");
  vboard::Event timed_out{.kind = vboard::Event::Kind::kRead, .fd = 3, .address = 0x41,
                          .amount = 1, .bus_ns = 110000, .stretched_us = 1000000,
                          .result = -1, .error = ETIMEDOUT};
  EXPECT_EQ(vboard::Transcript::Describe(timed_out),
            "read fd 3 @0x41 1 -> -1 (ETIMEDOUT) (bus 110 us, stretched 1000000 us)");
  vboard::Event ideal{.kind = vboard::Event::Kind::kWrite, .fd = 3, .address = 0x41,
                      .bytes = {0x00, 0xFF}, .result = 2};
  EXPECT_EQ(vboard::Transcript::Describe(ideal), "write fd 3 @0x41 00 ff -> 2");
}

}  // namespace
