// The virtual board's transcript as bus transfers: each transfer read by its
// leading fields, whatever a line carries after them, the pauses before it.
#include "transcript_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "transcript.h"

namespace vboard::trace {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TransferLine {
  std::string name;
  std::string line;
  BusTransfer expected;
};

// Failures name the case, not its bytes.
void PrintTo(const TransferLine& row, std::ostream* out) { *out << row.name; }

class TransferLineTest : public ::testing::TestWithParam<TransferLine> {};

TEST_P(TransferLineTest, ReadsTheTransfer) {
  const TranscriptTransfers transcript = ReadTranscript(GetParam().line + "\n");
  ASSERT_THAT(transcript.problems, IsEmpty());
  ASSERT_EQ(transcript.transfers.size(), 1U);
  const BusTransfer& got = transcript.transfers[0];
  const BusTransfer& expected = GetParam().expected;
  EXPECT_EQ(got.direction, expected.direction);
  EXPECT_EQ(got.address, expected.address);
  EXPECT_EQ(got.length, expected.length);
  EXPECT_EQ(got.bytes, expected.bytes);
  EXPECT_EQ(got.all_bytes_shown, expected.all_bytes_shown);
  EXPECT_EQ(got.acknowledged, expected.acknowledged);
  EXPECT_EQ(got.error, expected.error);
  EXPECT_EQ(got.line, 1);
}

INSTANTIATE_TEST_SUITE_P(
    TranscriptLines, TransferLineTest,
    ::testing::Values(
        TransferLine{"Write",
                     "[    0.020000] write fd 3 @0x41 00 ff -> 2",
                     {.address = 0x41, .length = 2, .bytes = {0x00, 0xff}}},
        TransferLine{"WriteNotAcknowledged",
                     "[    0.010000] write fd 4 @0x15 fe 01 -> -1 (ENXIO)",
                     {.address = 0x15,
                      .length = 2,
                      .bytes = {0xfe, 0x01},
                      .acknowledged = false,
                      .error = ENXIO}},
        TransferLine{"WriteShowingItsFirstBytes",
                     "[    0.203000] write fd 3 @0x41 ff 45 20 32 2e 30 20 4e 45 57 20 46 49 52 4d "
                     "57 ... (258 bytes) -> 258",
                     {.address = 0x41,
                      .length = 258,
                      .bytes = {0xff, 0x45, 0x20, 0x32, 0x2e, 0x30, 0x20, 0x4e, 0x45, 0x57, 0x20,
                                0x46, 0x49, 0x52, 0x4d, 0x57},
                      .all_bytes_shown = false}},
        TransferLine{
            "Read",
            "[    0.030000] read fd 3 @0x41 1 -> 1: 79",
            {.direction = Direction::kRead, .address = 0x41, .length = 1, .bytes = {0x79}}},
        TransferLine{"ReadNotAcknowledged",
                     "[    0.030000] read fd 3 @0x41 1 -> -1 (ENXIO)",
                     {.direction = Direction::kRead,
                      .address = 0x41,
                      .length = 1,
                      .acknowledged = false,
                      .error = ENXIO}},
        TransferLine{"ReadShowingItsFirstBytes",
                     "[    0.225500] read fd 3 @0x41 256 -> 256: 45 20 32 2e 30 20 4e 45 57 20 46 "
                     "49 52 4d 57 41 ... (256 bytes)",
                     {.direction = Direction::kRead,
                      .address = 0x41,
                      .length = 256,
                      .bytes = {0x45, 0x20, 0x32, 0x2e, 0x30, 0x20, 0x4e, 0x45, 0x57, 0x20, 0x46,
                                0x49, 0x52, 0x4d, 0x57, 0x41},
                      .all_bytes_shown = false}},
        // Fields after the leading ones belong to others (bus time, say),
        // even where they look like bytes.
        TransferLine{
            "ReadWithFieldsAfterIt",
            "[    0.030000] read fd 3 @0x41 1 -> 1: 79 bus 20 us",
            {.direction = Direction::kRead, .address = 0x41, .length = 1, .bytes = {0x79}}},
        TransferLine{
            "ReadOfEveryByteWithFieldsAfterIt",
            "[    0.030000] read fd 3 @0x41 2 -> 2: 79 1f 2a",
            {.direction = Direction::kRead, .address = 0x41, .length = 2, .bytes = {0x79, 0x1f}}},
        TransferLine{"WriteWithFieldsAfterIt",
                     "[    0.020000] write fd 3 @0x41 00 ff -> 2 ab 40 us",
                     {.address = 0x41, .length = 2, .bytes = {0x00, 0xff}}},
        // The SMBus quick command moves the address byte alone; receive
        // byte is a read of one byte.
        TransferLine{"ProbeQuickWrite",
                     "[    0.080000] probe fd 4 @0x15 quick write -> 0 (bus 110 us)",
                     {.address = 0x15, .length = 0}},
        TransferLine{"ProbeQuickRead",
                     "[    0.080000] probe fd 4 @0x15 quick read -> 0",
                     {.direction = Direction::kRead, .address = 0x15, .length = 0}},
        TransferLine{"ProbeReadByte",
                     "[    0.080000] probe fd 4 @0x15 read byte -> 0: ff (bus 200 us)",
                     {.direction = Direction::kRead, .address = 0x15, .length = 1, .bytes = {0xff}}},
        TransferLine{"ProbeNotAcknowledged",
                     "[    0.080000] probe fd 4 @0x15 quick write -> -1 (ENXIO) (bus 110 us)",
                     {.address = 0x15, .length = 0, .acknowledged = false, .error = ENXIO}}),
    testing_support::CaseName());

TEST(ReadTranscript, TakesTheTransfersAndThePausesBeforeThem) {
  const TranscriptTransfers transcript = ReadTranscript(
      "[    0.000000] open /dev/i2c-1 -> 3\n"
      "[    0.000000] bind fd 3 to 0x41 -> 0\n"
      "[    0.000000] sleep 500 us\n"
      "[    0.000500] write fd 3 @0x41 00 ff -> 2\n"
      "[    0.000500] sleep 10000 us (slept 10061 us)\n"
      "[    0.010500] flush fd 3 input -> -1 (ENOTTY)\n"
      "[    0.010500] sleep 1000 us\n"
      "[    0.011500] read fd 3 @0x41 1 -> 1: 79\n"
      "[    0.011500] SIGINT\n"
      "[    0.011500] read fd 3 @0x41 1 -> -1 (ENXIO)\n"
      "[    0.011500] close fd 3 -> 0\n");
  EXPECT_THAT(transcript.problems, IsEmpty());
  ASSERT_EQ(transcript.transfers.size(), 3U);
  EXPECT_EQ(transcript.transfers[0].line, 4);
  EXPECT_EQ(transcript.transfers[0].pause_before_us, 500U);
  EXPECT_EQ(transcript.transfers[1].line, 8);
  EXPECT_EQ(transcript.transfers[1].pause_before_us, 11000U);
  EXPECT_EQ(transcript.transfers[2].line, 10);
  EXPECT_EQ(transcript.transfers[2].pause_before_us, 0U);
}

TEST(ReadTranscript, ReadsWhatTheBoardWrites) {
  Transcript written;
  written.Add({.kind = Event::Kind::kWrite,
               .fd = 3,
               .address = 0x41,
               .bytes = std::vector<uint8_t>(258, 0xa5),
               .result = 258});
  written.Add({.kind = Event::Kind::kSleep, .amount = 11000});
  written.Add({.kind = Event::Kind::kRead,
               .fd = 3,
               .address = 0x41,
               .bytes = {0x79},
               .amount = 1,
               .result = 1});
  written.Add({.kind = Event::Kind::kProbe,
               .fd = 4,
               .address = 0x15,
               .reading = true,
               .bytes = {0xff},
               .amount = 1});
  written.Add({.kind = Event::Kind::kProbe, .fd = 4, .address = 0x15, .result = -1, .error = ENXIO});
  for (const std::size_t shown : {Transcript::kShownBytes, std::size_t{0}}) {
    const TranscriptTransfers read = ReadTranscript(written.ToText(shown));
    ASSERT_THAT(read.problems, IsEmpty());
    ASSERT_EQ(read.transfers.size(), 4U);
    EXPECT_EQ(Describe(read.transfers[2]), "read @0x15 1: ff");
    EXPECT_EQ(Describe(read.transfers[3]), "write @0x15 not acknowledged");
    EXPECT_EQ(read.transfers[0].length, 258U);
    EXPECT_EQ(read.transfers[0].bytes.size(), shown == 0 ? 258U : shown);
    EXPECT_EQ(read.transfers[0].all_bytes_shown, shown == 0);
    EXPECT_EQ(Describe(read.transfers[1]), "read @0x41 1: 79");
    EXPECT_EQ(read.transfers[1].pause_before_us, 11000U);
  }
}

TEST(ReadTranscript, NamesTransferLinesThatDoNotRead) {
  EXPECT_THAT(ReadTranscript("[    0.000000] write fd 3 @0x41 00 ff -> 3\n"
                             "[    0.000000] read fd 3 @0x41 two -> 2: 00 01\n"
                             "[    0.000000] read fd 3 @0x41 2 -> 2: 00\n"
                             "[    0.000000] probe fd 4 @0x15 block data -> 0\n")
                  .problems,
              ElementsAre("transcript line 1: a write that does not read as a transfer",
                          "transcript line 2: a read that does not read as a transfer",
                          "transcript line 3: a read that does not read as a transfer",
                          "transcript line 4: a probe that does not read as a transfer"));
}

}  // namespace
}  // namespace vboard::trace
