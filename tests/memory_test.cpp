// The memory commands (Read Memory, Write Memory, Extended Erase, Go)
// against the virtual board: the bytes of every frame and their grouping
// into writes, the pauses in their order, the ACK reads and polled waits,
// the result codes and the printed lines, and the time each command takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::BoardFixture;
using testing_support::Join;
using testing_support::Repeat;
using vboard::HistoryEntry;

constexpr uint32_t kBase = 0x08000000;
// Past the old image of a new board: erased flash that Write Memory may program.
constexpr uint32_t kErasedArea = kBase + 0x8000;

const std::string kFlush = "flush input -> fail";
const std::string kAckRead = "read 1 -> 79";
const std::string kRefusalRead = "read 1 -> 1f";
const std::string kNoByteRead = "read 1 -> none";

// A polled ACK wait on a bootloader that never answers: 201 reads, 200 pauses.
std::vector<std::string> SilentWait(uint64_t pause_us) {
  return Join({{kNoByteRead}, Repeat({"sleep " + std::to_string(pause_us), kNoByteRead}, 200)});
}

// Each command's exchange up to the read that answers one of its frames, on
// a board that acknowledged every frame before it.
using Lines = std::vector<std::string>;
const Lines kReadToCommandAnswer{kFlush, "write 11 ee", "sleep 10000"};
const Lines kReadToAddressAnswer =
    Join({kReadToCommandAnswer, {kAckRead, "write 08 00 00 00 08", "sleep 500"}});
const Lines kReadToCountAnswer =
    Join({kReadToAddressAnswer, {kAckRead, "sleep 500", "write ff 00", "sleep 500"}});
const Lines kWriteToCommandAnswer{kFlush, "write 31 ce", "sleep 500"};
const Lines kWriteToAddressAnswer =
    Join({kWriteToCommandAnswer, {kAckRead, "write 08 00 80 00 88", "sleep 500"}});
const Lines kWriteToDataAnswer =
    Join({kWriteToAddressAnswer,
          {kAckRead, "write ff ff ff ff ff ff ff ff ... (258 bytes)", "sleep 11000"}});
const Lines kEraseToCommandAnswer{kFlush, "write 44 bb", "sleep 10000"};
const Lines kEraseToPageCountAnswer =
    Join({kEraseToCommandAnswer, {kAckRead, "write 00 00 00", "sleep 1000"}});
const Lines kEraseToPageListAnswer =
    Join({kEraseToPageCountAnswer, {kAckRead, "write 00 00 00", "sleep 50000"}});
const Lines kEraseToSpecialAnswer =
    Join({kEraseToCommandAnswer, {kAckRead, "write ff ff 00", "sleep 50000"}});
const Lines kGoToCommandAnswer{kFlush, "write 21 de", "sleep 10000"};
const Lines kGoToAddressAnswer =
    Join({kGoToCommandAnswer, {kAckRead, "write 08 00 00 00 08", "sleep 10000"}});

std::array<uint8_t, 256> read_buffer{};
const std::array<uint8_t, 256> kAllErased = [] {
  std::array<uint8_t, 256> bytes{};
  bytes.fill(0xFF);
  return bytes;
}();
const std::array<uint16_t, 256> kPageZero{};
const std::array<uint16_t, 256> kMassEraseCode{0xFFFF};

// The commands as the failure and refusal tables call them.
int ReadBlockAtBase() { return ReadMemory(kBase, read_buffer.data(), 256); }
int WriteErasedBlock() { return WriteMemory(kErasedArea, kAllErased.data(), 256); }
int ErasePageZero() { return ExtendedEraseMemory(kPageZero.data(), 1); }
int MassErase() { return ExtendedEraseMemory(kMassEraseCode.data(), 0); }
int GoToBase() { return GoCommand(kBase); }

class MemoryTest : public BoardFixture {
 protected:
  explicit MemoryTest(const vboard::BoardConfig& config = {}) : BoardFixture(config) {}

  void SetUp() override {
    BoardFixture::SetUp();
    read_buffer.fill(0);
    OpenBootloaderChannel();
  }

  // Runs a command; returns what it printed and keeps its result.
  std::string Run(const std::function<int()>& command) {
    return Printed([&] { result_ = command(); });
  }

  std::vector<uint8_t> FlashBytes(uint32_t address, uint32_t length) const {
    const auto bytes = board_.flash().Read(address, length);
    return {bytes.begin(), bytes.end()};
  }

  int result_ = 0;
};

// ---------------------------------------------------------------------------
// Read Memory

struct ReadCase {
  const char* name;
  uint32_t address;
  int n;
  std::string address_frame;
  std::string count_frame;
};

void PrintTo(const ReadCase& param, std::ostream* out) { *out << param.name; }

class ReadMemoryTest : public MemoryTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMemoryTest, FramesPausesAndOneReadOfNBytesIntoTheBuffer) {
  const ReadCase& param = GetParam();
  std::array<uint8_t, 260> buffer{};
  buffer.fill(0xA5);
  const std::string printed =
      Run([&] { return ReadMemory(param.address, buffer.data(), param.n); });

  const auto n = static_cast<std::size_t>(param.n);
  const std::vector<uint8_t> stored = FlashBytes(param.address, static_cast<uint32_t>(n));
  EXPECT_EQ(result_, param.n);
  EXPECT_EQ(printed, "mem data read " + std::to_string(n) + ", " + std::to_string(n) + "\n");
  EXPECT_EQ(Exchange(),
            Join({kReadToCommandAnswer,
                  {kAckRead, param.address_frame, "sleep 500", kAckRead, "sleep 500",
                   param.count_frame, "sleep 500", kAckRead,
                   "read " + std::to_string(n) + " -> " + vboard::HexBytes(stored, 8)}}));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + param.n), stored);
  EXPECT_EQ(buffer[n], 0xA5) << "nothing is stored past n bytes";
  EXPECT_EQ(ElapsedUs(), 11500U);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReadMemoryTest,
                         ::testing::Values(ReadCase{"FlashBase256Bytes", kBase, 256,
                                                    "write 08 00 00 00 08", "write ff 00"},
                                           ReadCase{"BasePlus100Sixteen", kBase + 0x100, 16,
                                                    "write 08 00 01 00 09", "write 0f f0"},
                                           ReadCase{"OneByte", kBase, 1, "write 08 00 00 00 08",
                                                    "write 00 ff"}),
                         testing_support::CaseName());

// ---------------------------------------------------------------------------
// Write Memory

TEST_F(MemoryTest, WriteOf256ErasedBytesSendsA258ByteFrameOfFf) {
  const std::string printed = Run(WriteErasedBlock);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Exchange(), Join({kWriteToDataAnswer, {kAckRead}}));
  // n - 1 is 0xff, and so is the check byte of 0xff and 256 bytes of 0xff.
  ASSERT_EQ(Writes().size(), 3U);
  EXPECT_EQ(Writes()[2], std::vector<uint8_t>(258, 0xFF));
  EXPECT_EQ(ElapsedUs(), 12000U);
}

TEST_F(MemoryTest, WriteSendsCountDataAndCheckByteInOneWriteAndTheBoardStoresThem) {
  const std::array<uint8_t, 5> data{0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(WriteMemory(kErasedArea + 0x10, data.data(), 5), 0);
  EXPECT_THAT(Writes(),
              ElementsAre(ElementsAre(0x31, 0xCE), ElementsAre(0x08, 0x00, 0x80, 0x10, 0x98),
                          ElementsAre(0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x96)));
  EXPECT_THAT(FlashBytes(kErasedArea + 0x10, 5), ElementsAre(0x12, 0x34, 0x56, 0x78, 0x9A));
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_EQ(board_.history()[0].kind, HistoryEntry::Kind::kWrite);
  EXPECT_EQ(board_.history()[0].address, kErasedArea + 0x10);
  EXPECT_EQ(board_.history()[0].length, 5U);
}

class SlowWriteTest : public MemoryTest {
 protected:
  SlowWriteTest() : MemoryTest({.write_us = 15000}) {}
};

TEST_F(SlowWriteTest, WaitForTheWriteAckPollsEveryMillisecond) {
  // The board programs for 15 ms: the reads at 11, 12, 13 and 14 ms after
  // the data frame find it busy, the one at 15 ms gets the ACK.
  EXPECT_EQ(Run(WriteErasedBlock), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(Exchange(), Join({kWriteToDataAnswer,
                              {kNoByteRead},
                              Repeat({"sleep 1000", kNoByteRead}, 3),
                              {"sleep 1000", kAckRead}}));
}

// ---------------------------------------------------------------------------
// Extended Erase

TEST_F(MemoryTest, ErasingPageZeroAloneSendsZeroFramesAndPauses50Ms) {
  EXPECT_EQ(Run(ErasePageZero), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(Exchange(), Join({kEraseToPageListAnswer, {kAckRead}}));
  EXPECT_EQ(ElapsedUs(), 61000U);
  EXPECT_TRUE(board_.flash().PageIsErased(0));
  EXPECT_FALSE(board_.flash().PageIsErased(1));  // the old image goes on
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_THAT(board_.history()[0].pages, ElementsAre(0));
}

class LargeFlashTest : public MemoryTest {
 protected:
  LargeFlashTest() : MemoryTest({.flash_size = 128 * 1024}) {}
};

TEST_F(LargeFlashTest, ErasingPages1To40SendsThePageListInOneWriteAndPausesTwoSeconds) {
  std::array<uint16_t, 256> pages{};
  for (uint16_t i = 0; i < 40; ++i) pages[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(Run([&] { return ExtendedEraseMemory(pages.data(), 40); }), "");
  EXPECT_EQ(result_, 0);

  std::vector<uint8_t> page_list;
  for (uint8_t page = 1; page <= 40; ++page) page_list.insert(page_list.end(), {0x00, page});
  page_list.push_back(0x28);  // XOR of 1..40
  EXPECT_THAT(Writes(),
              ElementsAre(ElementsAre(0x44, 0xBB), ElementsAre(0x00, 0x27, 0x27), page_list));
  EXPECT_EQ(Exchange(),
            Join({kEraseToCommandAnswer,
                  {kAckRead, "write 00 27 27", "sleep 1000", kAckRead,
                   "write 00 01 00 02 00 03 00 04 ... (81 bytes)", "sleep 2000000", kAckRead}}));
  EXPECT_EQ(ElapsedUs(), 11000U + 40U * 50000U);
  for (uint32_t page = 1; page <= 40; ++page)
    EXPECT_TRUE(board_.flash().PageIsErased(page)) << page;
  EXPECT_FALSE(board_.flash().PageIsErased(0));
}

TEST_F(MemoryTest, APageListOf499EntriesIsTheLongestAndIsSent) {
  std::array<uint16_t, 499> pages{};
  pages.fill(3);
  EXPECT_EQ(Run([&] { return ExtendedEraseMemory(pages.data(), 499); }), "");
  EXPECT_EQ(result_, 0);
  ASSERT_EQ(Writes().size(), 3U);
  EXPECT_THAT(Writes()[1], ElementsAre(0x01, 0xF2, 0xF3));  // 498
  EXPECT_EQ(Writes()[2].size(), 999U);
  EXPECT_EQ(Sleeps(), (std::vector<uint64_t>{10000, 1000, 499U * 50000U}));
}

// A board that erases quicker than the flasher's 50 ms pause, so that the
// special erase takes no more than its pauses.
class QuickEraseTest : public MemoryTest {
 protected:
  QuickEraseTest() : MemoryTest({.erase_page_us = 1000, .mass_erase_us = 1000}) {}
};

struct SpecialEraseCase {
  const char* name;
  int count;
  uint16_t code;
  std::string frame;
  int result;
  std::string printed;
  bool flash_erased;
};

void PrintTo(const SpecialEraseCase& param, std::ostream* out) { *out << param.name; }

class SpecialEraseTest : public QuickEraseTest,
                         public ::testing::WithParamInterface<SpecialEraseCase> {};

TEST_P(SpecialEraseTest, SendsOnlyTheCodeFrameThenWaitsForTheAck) {
  const SpecialEraseCase& param = GetParam();
  const std::array<uint16_t, 256> pages{param.code, 7, 8};
  EXPECT_EQ(Run([&] { return ExtendedEraseMemory(pages.data(), param.count); }), param.printed);
  EXPECT_EQ(result_, param.result);
  EXPECT_EQ(
      Exchange(),
      Join({kEraseToCommandAnswer,
            {kAckRead, param.frame, "sleep 50000", param.result == 0 ? kAckRead : kRefusalRead}}));
  EXPECT_EQ(ElapsedUs(), 60000U);
  EXPECT_EQ(board_.flash().IsErased(kBase, board_.flash().size()), param.flash_erased);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SpecialEraseTest,
    ::testing::Values(
        SpecialEraseCase{"MassEraseCountZero", 0, 0xFFFF, "write ff ff 00", 0, "", true},
        SpecialEraseCase{"MassEraseCountNegative", INT_MIN, 0xFFFF, "write ff ff 00", 0, "", true},
        SpecialEraseCase{"Bank1", -1, 0xFFFE, "write ff fe 01", 0, "", true},
        // The code is the bootloader's to judge: this one has no bank 2.
        SpecialEraseCase{"Bank2Refused", 0, 0xFFFD, "write ff fd 02", -6, "no ack 1f\n", false}),
    testing_support::CaseName());

// A board whose mass erase outlasts the flasher's 50 ms pause.
class SlowMassEraseTest : public MemoryTest {
 protected:
  SlowMassEraseTest() : MemoryTest({.mass_erase_us = 640000}) {}
};

TEST_F(SlowMassEraseTest, MassEraseOnABusyBoardIsWaitedForInTenMillisecondSteps) {
  // The board is busy for 640 ms after the code frame.
  EXPECT_EQ(Run(MassErase), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(Exchange(), Join({kEraseToSpecialAnswer,
                              {kNoByteRead},
                              Repeat({"sleep 10000", kNoByteRead}, 58),
                              {"sleep 10000", kAckRead}}));
  EXPECT_EQ(ElapsedUs(), 10000U + 640000U);
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_EQ(board_.history()[0].kind, HistoryEntry::Kind::kMassErase);
}

// ---------------------------------------------------------------------------
// Go

TEST_F(MemoryTest, GoSendsTheAddressAndWaitsForTheAckAndTheFirmwareRuns) {
  EXPECT_EQ(Run(GoToBase), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(Exchange(), Join({kGoToAddressAnswer, {kAckRead}}));
  EXPECT_EQ(ElapsedUs(), 20000U);
  EXPECT_EQ(board_.running(), vboard::Running::kFirmware);
  EXPECT_EQ(board_.go_address(), kBase);
}

// ---------------------------------------------------------------------------
// A refusal or silence at each step ends the command with that step's code

struct StepFailure {
  const char* name;
  int (*command)();
  std::string faults;
  int result;
  std::string printed;
  std::vector<std::string> exchange;
};

void PrintTo(const StepFailure& param, std::ostream* out) { *out << param.name; }

class StepFailureTest : public MemoryTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailureTest, CodeLineAndNothingSentAfterTheFailingStep) {
  Fault(GetParam().faults);
  EXPECT_EQ(Run(GetParam().command), GetParam().printed);
  EXPECT_EQ(result_, GetParam().result);
  EXPECT_EQ(Exchange(), GetParam().exchange);
}

// Refusals are aimed at the frame (the bootloader answers it with 0x1f),
// silences at the read that waits for its answer.
INSTANTIATE_TEST_SUITE_P(
    ReadMemory, StepFailureTest,
    ::testing::Values(StepFailure{"CommandRefused", ReadBlockAtBase, "refuse=1", -2, "",
                                  Join({kReadToCommandAnswer, {kRefusalRead}})},
                      StepFailure{"CommandUnanswered", ReadBlockAtBase, "nack=2", -1, "",
                                  Join({kReadToCommandAnswer, {kNoByteRead}})},
                      StepFailure{"AddressRefused", ReadBlockAtBase, "refuse=3", -4, "",
                                  Join({kReadToAddressAnswer, {kRefusalRead}})},
                      StepFailure{"AddressUnanswered", ReadBlockAtBase, "nack=4", -3, "",
                                  Join({kReadToAddressAnswer, {kNoByteRead}})},
                      StepFailure{"CountRefused", ReadBlockAtBase, "refuse=5", -6, "no ack 1f\n",
                                  Join({kReadToCountAnswer, {kRefusalRead}})},
                      StepFailure{"CountUnanswered", ReadBlockAtBase, "silent-from=6", -5, "",
                                  Join({kReadToCountAnswer, SilentWait(10000)})},
                      StepFailure{"DataReadFails", ReadBlockAtBase, "nack=7", -7,
                                  "mem data read 256, -1\n",
                                  Join({kReadToCountAnswer, {kAckRead, "read 256 -> none"}})}),
    testing_support::CaseName());

INSTANTIATE_TEST_SUITE_P(
    WriteMemory, StepFailureTest,
    ::testing::Values(StepFailure{"CommandRefused", WriteErasedBlock, "refuse=1", -2, "",
                                  Join({kWriteToCommandAnswer, {kRefusalRead}})},
                      StepFailure{"CommandUnanswered", WriteErasedBlock, "nack=2", -1, "",
                                  Join({kWriteToCommandAnswer, {kNoByteRead}})},
                      StepFailure{"AddressRefused", WriteErasedBlock, "refuse=3", -4, "",
                                  Join({kWriteToAddressAnswer, {kRefusalRead}})},
                      StepFailure{"AddressUnanswered", WriteErasedBlock, "nack=4", -3, "",
                                  Join({kWriteToAddressAnswer, {kNoByteRead}})},
                      StepFailure{"DataRefused", WriteErasedBlock, "refuse=5", -6, "no ack 1f\n",
                                  Join({kWriteToDataAnswer, {kRefusalRead}})},
                      // 201 reads and 200 pauses of 1 ms after the 11 ms pause.
                      StepFailure{"DataUnanswered", WriteErasedBlock, "silent-from=6", -5, "",
                                  Join({kWriteToDataAnswer, SilentWait(1000)})}),
    testing_support::CaseName());

INSTANTIATE_TEST_SUITE_P(
    ExtendedErase, StepFailureTest,
    ::testing::Values(StepFailure{"CommandRefused", ErasePageZero, "refuse=1", -2, "",
                                  Join({kEraseToCommandAnswer, {kRefusalRead}})},
                      StepFailure{"CommandUnanswered", ErasePageZero, "nack=2", -1, "",
                                  Join({kEraseToCommandAnswer, {kNoByteRead}})},
                      StepFailure{"PageCountRefused", ErasePageZero, "refuse=3", -4, "",
                                  Join({kEraseToPageCountAnswer, {kRefusalRead}})},
                      StepFailure{"PageCountUnanswered", ErasePageZero, "nack=4", -3, "",
                                  Join({kEraseToPageCountAnswer, {kNoByteRead}})},
                      StepFailure{"PageListRefused", ErasePageZero, "refuse=5", -6, "no ack 1f\n",
                                  Join({kEraseToPageListAnswer, {kRefusalRead}})},
                      StepFailure{"PageListUnanswered", ErasePageZero, "silent-from=6", -5, "",
                                  Join({kEraseToPageListAnswer, SilentWait(10000)})},
                      StepFailure{"EraseNeverFinishes", ErasePageZero, "erase-hangs", -5, "",
                                  Join({kEraseToPageListAnswer, SilentWait(10000)})},
                      StepFailure{"SpecialCodeRefused", MassErase, "refuse=3", -6, "no ack 1f\n",
                                  Join({kEraseToSpecialAnswer, {kRefusalRead}})},
                      StepFailure{"SpecialCodeUnanswered", MassErase, "silent-from=4", -5, "",
                                  Join({kEraseToSpecialAnswer, SilentWait(10000)})}),
    testing_support::CaseName());

// Go has no single ACK read after its address: every failure there is the
// polled wait's.
INSTANTIATE_TEST_SUITE_P(
    Go, StepFailureTest,
    ::testing::Values(StepFailure{"CommandRefused", GoToBase, "refuse=1", -2, "",
                                  Join({kGoToCommandAnswer, {kRefusalRead}})},
                      StepFailure{"CommandUnanswered", GoToBase, "nack=2", -1, "",
                                  Join({kGoToCommandAnswer, {kNoByteRead}})},
                      StepFailure{"AddressRefused", GoToBase, "refuse=3", -6, "no ack 1f\n",
                                  Join({kGoToAddressAnswer, {kRefusalRead}})},
                      StepFailure{"AddressUnanswered", GoToBase, "silent-from=4", -5, "",
                                  Join({kGoToAddressAnswer, SilentWait(10000)})}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// The refusal line shows the byte as it came, never sign-extended

struct RefusalByte {
  const char* name;
  int (*command)();
  uint64_t final_read;  // transfer number of the polled wait's read
  std::string byte;
};

void PrintTo(const RefusalByte& param, std::ostream* out) { *out << param.name; }

class RefusalByteTest : public MemoryTest, public ::testing::WithParamInterface<RefusalByte> {};

TEST_P(RefusalByteTest, PrintedInLowerCaseHexWithoutPrefix) {
  Fault("refuse=" + std::to_string(GetParam().final_read) + ",refuse-byte=" + GetParam().byte);
  EXPECT_EQ(Run(GetParam().command), "no ack " + GetParam().byte + "\n");
  EXPECT_EQ(result_, -6);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RefusalByteTest,
                         ::testing::Values(RefusalByte{"ReadMemory1f", ReadBlockAtBase, 6, "1f"},
                                           RefusalByte{"ReadMemory80", ReadBlockAtBase, 6, "80"},
                                           RefusalByte{"WriteMemory7f", WriteErasedBlock, 6, "7f"},
                                           RefusalByte{"WriteMemoryfe", WriteErasedBlock, 6, "fe"},
                                           RefusalByte{"ExtendedErase0", ErasePageZero, 6, "0"},
                                           RefusalByte{"ExtendedEraseff", ErasePageZero, 6, "ff"},
                                           RefusalByte{"Go1", GoToBase, 4, "1"},
                                           RefusalByte{"Goa5", GoToBase, 4, "a5"}),
                         testing_support::CaseName());

// ---------------------------------------------------------------------------
// Bounds: refused before anything reaches the channel

struct OutOfRange {
  const char* name;
  std::function<int()> command;
};

void PrintTo(const OutOfRange& param, std::ostream* out) { *out << param.name; }

class OutOfRangeTest : public MemoryTest, public ::testing::WithParamInterface<OutOfRange> {};

TEST_P(OutOfRangeTest, RefusedWithMinus8AndNothingSent) {
  EXPECT_EQ(Run(GetParam().command), "");
  EXPECT_EQ(result_, kMemOutOfRange);
  EXPECT_THAT(Exchange(), IsEmpty());
}

std::array<uint8_t, 1024> large_buffer{};
std::array<uint16_t, 500> long_page_list{};

INSTANTIATE_TEST_SUITE_P(
    Bounds, OutOfRangeTest,
    ::testing::Values(
        OutOfRange{"ReadZero", [] { return ReadMemory(kBase, large_buffer.data(), 0); }},
        OutOfRange{"ReadNegative", [] { return ReadMemory(kBase, large_buffer.data(), -1); }},
        OutOfRange{"Read257", [] { return ReadMemory(kBase, large_buffer.data(), 257); }},
        OutOfRange{"WriteZero", [] { return WriteMemory(kErasedArea, large_buffer.data(), 0); }},
        OutOfRange{"WriteNegative",
                   [] { return WriteMemory(kErasedArea, large_buffer.data(), INT_MIN); }},
        OutOfRange{"Write257", [] { return WriteMemory(kErasedArea, large_buffer.data(), 257); }},
        OutOfRange{"Write1023", [] { return WriteMemory(kErasedArea, large_buffer.data(), 1023); }},
        OutOfRange{"Erase500Pages", [] { return ExtendedEraseMemory(long_page_list.data(), 500); }},
        OutOfRange{"EraseIntMaxPages",
                   [] { return ExtendedEraseMemory(long_page_list.data(), INT_MAX); }}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// A whole update on the board, as the programming plan drives it

TEST_F(MemoryTest, EraseWriteReadBackAndGoLeaveTheNewFirmwareAnsweringTheEntryRequest) {
  std::vector<uint8_t> image(4 * 2048 + 512);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  // A vector table that boots: stack pointer 0x20002000, reset vector 0x08000009.
  const std::array<uint8_t, 8> vectors{0x00, 0x20, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
  std::copy(vectors.begin(), vectors.end(), image.begin());

  const std::array<uint16_t, 256> page_zero{};
  ASSERT_EQ(ExtendedEraseMemory(page_zero.data(), 1), 0);
  const std::array<uint16_t, 256> rest{1, 2, 3, 4};
  ASSERT_EQ(ExtendedEraseMemory(rest.data(), 4), 0);

  const int blocks = static_cast<int>(image.size() / 256);
  for (int block = blocks - 1; block >= 0; --block) {
    const auto offset = static_cast<std::size_t>(block) * 256;
    const uint32_t address = kBase + static_cast<uint32_t>(offset);
    ASSERT_EQ(WriteMemory(address, image.data() + offset, 256), 0) << block;
    std::array<uint8_t, 256> back{};
    int read = 0;
    EXPECT_EQ(Printed([&] { read = ReadMemory(address, back.data(), 256); }),
              "mem data read 256, 256\n");
    ASSERT_EQ(read, 256);
    EXPECT_TRUE(
        std::equal(back.begin(), back.end(), image.begin() + static_cast<std::ptrdiff_t>(offset)))
        << block;
  }
  EXPECT_EQ(FlashBytes(kBase, static_cast<uint32_t>(image.size())), image);
  // The rest of the last page stays as the erase left it; the old image
  // goes on in the next.
  const auto end = kBase + static_cast<uint32_t>(image.size());
  EXPECT_TRUE(board_.flash().IsErased(end, kBase + 5 * 2048 - end));
  EXPECT_FALSE(board_.flash().PageIsErased(5));

  ASSERT_EQ(GoCommand(kBase), 0);
  EXPECT_EQ(board_.running(), vboard::Running::kFirmware);

  // Once it has started, the new firmware answers at the application
  // address and takes the entry request again.
  clock_.Advance(board_.config().firmware_start_us);
  const int app = OpenAppI2C(kI2cBusPath, board_.config().app_address);
  ASSERT_GE(app, 0);
  const std::array<uint8_t, 3> entry_request{0xFE, 0x01, 0xFE};
  EXPECT_EQ(write(app, entry_request.data(), entry_request.size()), 3);
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);

  std::vector<HistoryEntry::Kind> kinds;
  for (const HistoryEntry& entry : board_.history()) kinds.push_back(entry.kind);
  using Kind = HistoryEntry::Kind;
  std::vector<Kind> expected{Kind::kErase, Kind::kErase};
  expected.insert(expected.end(), static_cast<std::size_t>(blocks), Kind::kWrite);
  expected.insert(expected.end(), {Kind::kGo, Kind::kEntryRequest});
  EXPECT_EQ(kinds, expected);
}

}  // namespace
