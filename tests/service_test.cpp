// The service commands on the I2C channel (Get Version, Get ID, Write
// Unprotect, Readout Unprotect) and UartSend's chunks as the dispatcher sees
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"

namespace {

using testing_support::PrintTo;

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Field;
using testing_support::BoardFixture;
using testing_support::Join;
using testing_support::Repeat;

class ServiceTest : public BoardFixture {
 protected:
  explicit ServiceTest(const vboard::BoardConfig& config = {}) : BoardFixture(config) {}

  void SetUp() override {
    BoardFixture::SetUp();
    OpenBootloaderChannel();
    start_us_ = clock_.NowUs();
    first_event_ = transcript_.events().size();
  }

  // Virtual time from the start of the command to its first read.
  uint64_t FirstReadAfterUs() const {
    const auto& events = transcript_.events();
    const auto read = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(first_event_),
                                   events.end(), [](const vboard::Event& event) {
                                     return event.kind == vboard::Event::Kind::kRead;
                                   });
    return read == events.end() ? 0 : read->time_us - start_us_;
  }

  std::size_t Reads() const { return transcript_.Of(vboard::Event::Kind::kRead).size(); }

  uint64_t start_us_ = 0;
  std::size_t first_event_ = 0;
};

// ---------------------------------------------------------------------------
// Get Version and Get ID

struct CountedCase {
  const char* name;
  vboard::BoardConfig config;
  int (*command)();
  uint8_t* kept;  // blVersion or chipID
  std::vector<std::string> exchange;
  uint64_t first_read_us;
  std::string printed;
  int result;
};

vboard::BoardConfig CountedVersion() {
  vboard::BoardConfig config;
  config.bootloader_version = 0x31;
  config.version_count_byte = 1;
  return config;
}

class CountedReplyTest : public ServiceTest, public ::testing::WithParamInterface<CountedCase> {
 protected:
  CountedReplyTest() : ServiceTest(GetParam().config) {}
};

// Opcode and complement leave as two transfers with the pauses between and
// after them; then the ACK, the count byte and exactly that many bytes.
TEST_P(CountedReplyTest, SplitFramePausesAndReply) {
  const CountedCase& c = GetParam();
  int result = 0;
  const std::string printed = Printed([&] { result = c.command(); });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(*c.kept, c.result);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(Exchange(), c.exchange);
  EXPECT_EQ(FirstReadAfterUs(), c.first_read_us);
}

INSTANTIATE_TEST_SUITE_P(
    Service, CountedReplyTest,
    ::testing::Values(
        CountedCase{"GetVersion", CountedVersion(), GetVerReadProtection, &blVersion,
                    {"flush input -> fail", "write 01", "sleep 10000", "write fe", "sleep 50000",
                     "read 1 -> 79", "read 1 -> 01", "read 1 -> 31"},
                    60000, "dataLen 1\n", 0x31},
        // Get ID answers N = 1 and the product ID 04 48; the client reads one
        // byte after the count.
        CountedCase{"GetIdOneByteOf04", {}, GetID, &chipID,
                    {"flush input -> fail", "write 02", "sleep 1000", "write fd", "sleep 10000",
                     "read 1 -> 79", "read 1 -> 01", "read 1 -> 04"},
                    11000, "dataLen 1\n", 4},
        // A real device sends no count byte: its version 0x10 is taken for
        // one, and the 16 bytes read hold the closing ACK and then nothing.
        CountedCase{"GetVersionFromADeviceWithoutCountByte", {}, GetVerReadProtection, &blVersion,
                    {"flush input -> fail", "write 01", "sleep 10000", "write fe", "sleep 50000",
                     "read 1 -> 79", "read 1 -> 10",
                     "read 16 -> 79 ff ff ff ff ff ff ff ... (16 bytes)"},
                    60000, "dataLen 16\n", 0x79}),
    testing_support::CaseName());

struct CountedFailure {
  const char* name;
  vboard::BoardConfig config;
  std::string faults;  // 1, 2: the split command; 3: ACK; 4: count; 5: reply
  int (*command)();
  uint8_t* kept;
  std::string printed;
  std::size_t reads;
};

vboard::BoardConfig VersionCount(uint8_t count) {
  vboard::BoardConfig config;
  config.version_count_byte = count;
  return config;
}

class CountedFailureTest : public ServiceTest,
                           public ::testing::WithParamInterface<CountedFailure> {
 protected:
  CountedFailureTest() : ServiceTest(GetParam().config) {}
};

TEST_P(CountedFailureTest, MinusOneAndTheEarlierValueStays) {
  const CountedFailure& c = GetParam();
  Fault(c.faults);
  *c.kept = 0x5A;
  int result = 0;
  const std::string printed = Printed([&] { result = c.command(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(*c.kept, 0x5A);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(Reads(), c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Service, CountedFailureTest,
    ::testing::Values(
        // A count of 0 asks for nothing, and nothing more is read.
        CountedFailure{"VersionCountZero", VersionCount(0), "", GetVerReadProtection, &blVersion,
                       "dataLen 0\n", 2},
        CountedFailure{"VersionNoAnswer", {}, "silent-from=1", GetVerReadProtection, &blVersion,
                       "", 1},
        CountedFailure{"VersionRefused", {}, "refuse=3", GetVerReadProtection, &blVersion, "", 1},
        CountedFailure{"VersionNoCountByte", {}, "nack=4", GetVerReadProtection, &blVersion,
                       "dataLen 0\n", 2},
        CountedFailure{"VersionReplyReadFails", VersionCount(1), "nack=5", GetVerReadProtection,
                       &blVersion, "dataLen 1\n", 3},
        CountedFailure{"IdRefused", {}, "refuse=3", GetID, &chipID, "", 1},
        CountedFailure{"IdReplyReadFails", {}, "nack=5", GetID, &chipID, "dataLen 1\n", 3}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Get ID read whole: the product ID an update checks the image against

TEST_F(ServiceTest, GetProductIdReadsTheWholeReplyAndTheClosingAck) {
  const uint8_t chip_id_before = chipID;
  int result = 0;
  const std::string printed = Printed([&] { result = GetProductId(); });
  EXPECT_EQ(result, 0x442);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(chipID, chip_id_before);
  EXPECT_EQ(Exchange(),
            (std::vector<std::string>{"flush input -> fail", "write 02 fd", "sleep 10000",
                                      "read 1 -> 79", "read 1 -> 01", "read 2 -> 04 42",
                                      "read 1 -> 79"}));
}

vboard::BoardConfig ProductId(uint16_t id) {
  vboard::BoardConfig config;
  config.product_id = id;
  return config;
}

class OtherProductTest : public ServiceTest {
 protected:
  OtherProductTest() : ServiceTest(ProductId(0x442)) {}
};

TEST_F(OtherProductTest, GetProductIdGivesBothBytes) {
  int result = 0;
  Printed([&] { result = GetProductId(); });
  EXPECT_EQ(result, 0x442);
}

struct ProductIdFailure {
  const char* name;
  const char* fault;  // transfers: 1 the command, 2 the ACK, 3 the count, 4 the ID, 5 the ACK
  int result;
};

class ProductIdFailureTest : public ServiceTest,
                             public ::testing::WithParamInterface<ProductIdFailure> {};

TEST_P(ProductIdFailureTest, EndsWithTheStepsCodeAndPrintsNothing) {
  Fault(GetParam().fault);
  int result = 0;
  EXPECT_EQ(Printed([&] { result = GetProductId(); }), "");
  EXPECT_EQ(result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ProductIdFailureTest,
    ::testing::Values(ProductIdFailure{"NoReply", "nack=2", kProductIdNoReply},
                      ProductIdFailure{"CommandRefused", "refuse=1", kProductIdRefused},
                      ProductIdFailure{"AckRefused", "refuse=2", kProductIdRefused},
                      ProductIdFailure{"NoCountByte", "nack=3", kProductIdNoCount},
                      ProductIdFailure{"NoIdBytes", "nack=4", kProductIdReplyShort},
                      ProductIdFailure{"NoClosingAck", "nack=5", kProductIdNoClosingAck},
                      ProductIdFailure{"ClosingAckRefused", "refuse=5", kProductIdClosingRefused}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Write Unprotect

const std::vector<std::string> kWriteUnprotectCommand{
    "flush input -> fail", "write 73", "sleep 500", "write 8c", "sleep 500", "sleep 10000"};

// The board rewrites its option bytes for 30 ms after the first ACK, answers
// again and resets into the firmware that its flash holds.
TEST_F(ServiceTest, WriteUnprotectWaitsForTheSecondAckAndTheChipResets) {
  int result = -99;
  const std::string printed = Printed([&] { result = WriteUnprotect(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Exchange(), Join({kWriteUnprotectCommand,
                              {"read 1 -> 79", "read 1 -> none"},
                              Repeat({"sleep 10000", "read 1 -> none"}, 2),
                              {"sleep 10000", "read 1 -> 79"}}));
  EXPECT_EQ(board_.running(), vboard::Running::kFirmware);
}

TEST_F(ServiceTest, WriteUnprotectOnASilentDeviceGivesUpAfterItsPause) {
  board_.faults().bootloader_silent = true;
  int result = 0;
  const std::string printed = Printed([&] { result = WriteUnprotect(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Exchange(), Join({{"flush input -> fail", "write 73 -> fail", "sleep 500",
                               "write 8c -> fail", "sleep 500", "sleep 10000"},
                              {"read 1 -> none"}}));
}

struct UnprotectFailure {
  const char* name;
  int (*command)();
  std::string faults;  // 1, 2: the command; 3: first reply; 4 on: second reply
  int result;
  std::string printed;
  std::size_t reads;
};

class UnprotectFailureTest : public ServiceTest,
                             public ::testing::WithParamInterface<UnprotectFailure> {};

TEST_P(UnprotectFailureTest, CodeLineAndReads) {
  Fault(GetParam().faults);
  int result = 0;
  const std::string printed = Printed([&] { result = GetParam().command(); });
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(printed, GetParam().printed);
  EXPECT_EQ(Reads(), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Service, UnprotectFailureTest,
    ::testing::Values(
        UnprotectFailure{"WriteFirstReplyRefused", WriteUnprotect, "refuse=3", -2, "", 1},
        UnprotectFailure{"WriteSecondReplyRefused", WriteUnprotect, "refuse=4", -6, "no ack 1f\n", 2},
        // The polled wait: 201 reads, then silence.
        UnprotectFailure{"WriteSecondReplyNeverComes", WriteUnprotect, "silent-from=4", -5, "", 202},
        UnprotectFailure{"ReadoutNoFirstReply", ReadoutUnprotect, "silent-from=1", -1, "", 1},
        UnprotectFailure{"ReadoutFirstReplyRefused", ReadoutUnprotect, "refuse=3", -2, "", 1},
        UnprotectFailure{"ReadoutSecondReplyRefused", ReadoutUnprotect, "refuse=4", -3,
                         "no ack erase failed 1f\n", 2}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Readout Unprotect

const std::vector<std::string> kReadoutUnprotectCommand{
    "flush input -> fail", "write 92", "sleep 500", "write 6d", "sleep 500", "sleep 10000"};

TEST_F(ServiceTest, ReadoutUnprotectErasesTheFlashLiftsProtectionAndResets) {
  board_.set_read_protected(true);
  int result = -99;
  const std::string printed = Printed([&] { result = ReadoutUnprotect(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "readout unprotect success, mem erased \n");
  // The mass erase keeps the board busy 40 ms. The reads follow each other
  // with no pause; each look at the clock finds 0.1 ms gone on this board,
  // so 399 reads come back empty before the second ACK.
  EXPECT_EQ(Exchange(), Join({kReadoutUnprotectCommand,
                              {"read 1 -> 79"},
                              Repeat({"read 1 -> none"}, 399),
                              {"read 1 -> 79"}}));
  EXPECT_FALSE(board_.read_protected());
  EXPECT_TRUE(board_.flash().IsErased(board_.flash().base(), board_.flash().size()));
  EXPECT_THAT(board_.history(), Contains(Field(&vboard::HistoryEntry::kind,
                                              vboard::HistoryEntry::Kind::kMassErase)));
  // The reset finds the vector table erased; the board's part has no empty
  // check, so the core faults and nothing answers (only BOOT0 reaches the
  // bootloader again).
  EXPECT_EQ(board_.running(), vboard::Running::kNothing);
}

// The wait for the second reply starts with its first read; the last read
// comes when the wait runs out.
struct BoundCase {
  const char* name;
  uint64_t erase_us;  // how long the board's mass erase takes
  int result;
  std::string printed;
  uint64_t wait_reads;  // reads of the wait for the second reply
  uint64_t elapsed_us;  // from the first write to the end
};

class ReadoutUnprotectBoundTest : public ServiceTest,
                                  public ::testing::WithParamInterface<BoundCase> {
 protected:
  // The wait reads back to back and checks the clock after each read; on
  // the board each look at the clock finds 0.5 ms gone.
  static constexpr uint64_t kClockReadUs = 500;
  static vboard::BoardConfig EraseTaking(uint64_t us) {
    vboard::BoardConfig config;
    config.mass_erase_us = us;
    config.clock_read_us = kClockReadUs;
    return config;
  }
  ReadoutUnprotectBoundTest() : ServiceTest(EraseTaking(GetParam().erase_us)) {}
};

TEST_P(ReadoutUnprotectBoundTest, ResultAndLengthOfTheWait) {
  int result = -99;
  const std::string printed = Printed([&] { result = ReadoutUnprotect(); });
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(printed, GetParam().printed);
  // The first ACK, then one read per look at the clock, with no pause
  // between them: only the command's own three pauses.
  EXPECT_EQ(Reads(), 1U + GetParam().wait_reads);
  EXPECT_THAT(Sleeps(), ElementsAre(500U, 500U, 10000U));
  EXPECT_EQ(ElapsedUs(), GetParam().elapsed_us);
}

// 30 s: the erase of a 1 MiB flash page by page at 50 ms a page, with room.
INSTANTIATE_TEST_SUITE_P(
    Service, ReadoutUnprotectBoundTest,
    ::testing::Values(
        // The clock is read at the start and after each empty read: the
        // 60000th read, 30 s in, finds the erase just done.
        BoundCase{"EraseEndingAtTheLastRead", 30000000, 0,
                  "readout unprotect success, mem erased \n", 60000, 11000 + 30000000},
        // One microsecond longer: that read is empty, the clock shows 30 s
        // gone, and the wait ends.
        BoundCase{"EraseOutlastingTheWait", 30000001, -4, "", 60000, 11000 + 30000500}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// UartSend, as the dispatcher records it

struct ChunkCase {
  const char* name;
  int caller_count;  // what the caller has; the function takes 8 bits of it
  std::vector<std::size_t> chunks;
};

class UartSendTest : public ServiceTest, public ::testing::WithParamInterface<ChunkCase> {};

// Each chunk: one write, its time on the line, the output flush, 5 ms.
TEST_P(UartSendTest, ChunksOfAtMostEight) {
  std::array<uint8_t, 260> data{};
  std::iota(data.begin(), data.end(), uint8_t{0x10});
  UartSend(data.data(), static_cast<uint8_t>(GetParam().caller_count));
  std::vector<std::string> expected;
  std::size_t offset = 0;
  for (const std::size_t chunk : GetParam().chunks) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::vector<uint8_t> bytes(first, first + static_cast<std::ptrdiff_t>(chunk));
    expected.push_back("write " + vboard::HexBytes(bytes, 8));
    expected.insert(expected.end(), {"sleep 3000", "flush output -> fail", "sleep 5000"});
    offset += chunk;
  }
  EXPECT_EQ(Exchange(), expected);
}

INSTANTIATE_TEST_SUITE_P(Service, UartSendTest,
                         ::testing::Values(ChunkCase{"Eight", 8, {8}},
                                           ChunkCase{"Nine", 9, {8, 1}},
                                           ChunkCase{"Twenty", 20, {8, 8, 4}},
                                           ChunkCase{"Zero", 0, {}},
                                           ChunkCase{"TwoHundredSixtyArrivesAsFour", 260, {4}}),
                         testing_support::CaseName());

}  // namespace
