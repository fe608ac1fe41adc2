// The comparison of a recording with a transcript: every kind of difference
// on its own and together, named with the lines of both files.
#include "compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace vboard::trace {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Bytes = std::vector<uint8_t>;
using Transfers = std::vector<BusTransfer>;

BusTransfer Write(Bytes bytes) {
  const std::size_t length = bytes.size();
  return {.address = 0x41, .length = length, .bytes = std::move(bytes)};
}

BusTransfer Read(Bytes bytes) {
  BusTransfer read = Write(std::move(bytes));
  read.direction = Direction::kRead;
  return read;
}

BusTransfer Unanswered() {
  return {.direction = Direction::kRead, .address = 0x41, .length = 1, .acknowledged = false};
}

Bytes Counting(std::size_t count, uint8_t first = 0) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Lines from `first` on, one per transfer.
Transfers Numbered(Transfers transfers, int first) {
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    transfers[i].line = first + static_cast<int>(i);
  }
  return transfers;
}

// One block written and read back, as the flasher does it (the transcript's
// lines 1 to 15).
Transfers Block() {
  const BusTransfer ack = Read({0x79});
  return Numbered({Write({0x31, 0xce}), ack, Write({0x08, 0x00, 0x13, 0x00, 0x1b}), ack,
                   Write(Counting(18, 0x40)), ack, Write({0x11, 0xee}), ack,
                   Write({0x08, 0x00, 0x12, 0x00, 0x1a}), ack, Write({0xff, 0x00}), ack,
                   Read(Counting(16, 0x40)), Write({0x21, 0xde}), ack},
                  1);
}

std::vector<std::string> Differences(const Transfers& recorded, const Transfers& transcript,
                                     const CompareOptions& options = {}) {
  std::vector<std::string> lines;
  for (const Difference& difference : Compare(recorded, transcript, options)) {
    lines.push_back(FormatDifference(difference));
  }
  return lines;
}

struct Deliberate {
  std::string name;
  std::function<void(Transfers&)> change;  // of the recording, before its lines are numbered
  std::vector<std::string> differences;
};

// Failures name the case, not its bytes.
void PrintTo(const Deliberate& row, std::ostream* out) { *out << row.name; }

class DeliberateDifferenceTest : public ::testing::TestWithParam<Deliberate> {};

// The recording's lines are 101 on, the transcript's 1 on.
TEST_P(DeliberateDifferenceTest, IsListedExactly) {
  Transfers recorded = Block();
  GetParam().change(recorded);
  EXPECT_THAT(Differences(Numbered(recorded, 101), Block()),
              ElementsAreArray(GetParam().differences));
}

void ChangeAByte(Transfers& recording) { recording[4].bytes[3] ^= 0x01; }
void SplitTheAddress(Transfers& recording) {
  recording[2] = Write({0x08, 0x00});
  recording.insert(recording.begin() + 3, Write({0x13, 0x00, 0x1b}));
}
void SwapNeighbours(Transfers& recording) { std::swap(recording[6], recording[7]); }
void LoseGo(Transfers& recording) { recording.erase(recording.begin() + 13); }

INSTANTIATE_TEST_SUITE_P(
    OneBlock, DeliberateDifferenceTest,
    ::testing::Values(
        Deliberate{"None", [](Transfers&) {}, {}},
        Deliberate{"ChangedByte",
                   ChangeAByte,
                   {"bytes: trace line 105, transcript line 5: write @0x41 40 41 42 43 44 45 46 "
                    "47 ... (18 bytes): byte 3 recorded 42, transcript 43"}},
        Deliberate{"SplitWrite",
                   SplitTheAddress,
                   {"grouping: trace lines 103, 104, transcript line 3: write @0x41 08 00 13 00 "
                    "1b in 2 transfers (2 + 3 bytes), the transcript in 1 transfer (5 bytes)"}},
        Deliberate{"SplitRead",
                   [](Transfers& recording) {
                     recording[12] = Read(Counting(10, 0x40));
                     recording.insert(recording.begin() + 13, Read(Counting(6, 0x4a)));
                   },
                   {"grouping: trace lines 113, 114, transcript line 13: read @0x41 16: 40 41 42 "
                    "43 44 45 46 47 ... (16 bytes) in 2 transfers (10 + 6 bytes), the transcript "
                    "in 1 transfer (16 bytes)"}},
        Deliberate{"SwappedNeighbours",
                   SwapNeighbours,
                   {"order: trace lines 107, 108, transcript lines 7, 8: write @0x41 11 ee (trace "
                    "line 108, transcript line 7) and read @0x41 1: 79 (trace line 107, "
                    "transcript line 8) recorded in the opposite order"}},
        Deliberate{"SwappedFarApart",
                   [](Transfers& recording) { std::swap(recording[2], recording[8]); },
                   {"order: trace lines 103, 109, transcript lines 3, 9: write @0x41 08 00 13 00 "
                    "1b (trace line 109, transcript line 3) and write @0x41 08 00 12 00 1a (trace "
                    "line 103, transcript line 9) recorded in the opposite order"}},
        Deliberate{"MovedFurther",
                   [](Transfers& recording) {
                     const BusTransfer go = recording[13];
                     recording.erase(recording.begin() + 13);
                     recording.insert(recording.begin() + 10, go);
                   },
                   {"order: trace line 111, transcript line 14: write @0x41 21 de recorded 3 "
                    "transfers early, before write @0x41 ff 00 (trace line 112, transcript line "
                    "11)"}},
        Deliberate{"MissingTransfer",
                   LoseGo,
                   {"missing: transcript line 14: write @0x41 21 de is not in the recording"}},
        Deliberate{"UnansweredPolls",
                   [](Transfers& recording) {
                     recording.insert(recording.begin() + 3, {Unanswered(), Unanswered()});
                   },
                   {"extra: trace line 104: read @0x41 1 not acknowledged is not in the transcript",
                    "extra: trace line 105: read @0x41 1 not acknowledged is not in the "
                    "transcript"}},
        Deliberate{"NotAcknowledged",
                   [](Transfers& recording) { recording[0].acknowledged = false; },
                   {"outcome: trace line 101, transcript line 1: write @0x41 31 ce: recorded not "
                    "acknowledged, transcript acknowledged"}},
        Deliberate{"ShorterRead",
                   [](Transfers& recording) { recording[12] = Read(Counting(15, 0x40)); },
                   {"bytes: trace line 113, transcript line 13: read @0x41 16: 40 41 42 43 44 45 "
                    "46 47 ... (16 bytes): recorded 15 bytes, transcript 16"}},
        Deliberate{"OtherAddress",
                   [](Transfers& recording) { recording[13].address = 0x42; },
                   {"missing: transcript line 14: write @0x41 21 de is not in the recording",
                    "extra: trace line 114: write @0x42 21 de is not in the transcript"}},
        Deliberate{"FourAtOnce",
                   [](Transfers& recording) {
                     LoseGo(recording);
                     SwapNeighbours(recording);
                     ChangeAByte(recording);
                     SplitTheAddress(recording);
                   },
                   {"grouping: trace lines 103, 104, transcript line 3: write @0x41 08 00 13 00 "
                    "1b in 2 transfers (2 + 3 bytes), the transcript in 1 transfer (5 bytes)",
                    "bytes: trace line 106, transcript line 5: write @0x41 40 41 42 43 44 45 46 "
                    "47 ... (18 bytes): byte 3 recorded 42, transcript 43",
                    "order: trace lines 108, 109, transcript lines 7, 8: write @0x41 11 ee (trace "
                    "line 109, transcript line 7) and read @0x41 1: 79 (trace line 108, "
                    "transcript line 8) recorded in the opposite order",
                    "missing: transcript line 14: write @0x41 21 de is not in the recording"}}),
    testing_support::CaseName());

TEST(Compare, NamesEachDifferingByteUpToEight) {
  Transfers recorded = Numbered({Write(Counting(20))}, 1);
  for (std::size_t i = 0; i < 10; ++i) recorded[0].bytes[i] ^= 0xff;
  EXPECT_THAT(Differences(recorded, Numbered({Write(Counting(20))}, 1)),
              ElementsAre("bytes: trace line 1, transcript line 1: write @0x41 00 01 02 03 04 05 "
                          "06 07 ... (20 bytes): byte 0 recorded ff, transcript 00; byte 1 "
                          "recorded fe, transcript 01; byte 2 recorded fd, transcript 02; byte 3 "
                          "recorded fc, transcript 03; byte 4 recorded fb, transcript 04; byte 5 "
                          "recorded fa, transcript 05; byte 6 recorded f9, transcript 06; byte 7 "
                          "recorded f8, transcript 07; and 2 more bytes"));
}

// The trace's text shows 64 bytes of a message: what lies beyond is not
// compared, what lies within is.
TEST(Compare, ComparesTheBytesThatBothShow) {
  const Transfers transcript = Numbered({Write(Counting(258))}, 1);
  BusTransfer shown = transcript[0];
  shown.bytes.resize(64);
  shown.all_bytes_shown = false;
  EXPECT_THAT(Differences({shown}, transcript), IsEmpty());
  shown.bytes[63] ^= 0x01;
  EXPECT_THAT(Differences({shown}, transcript),
              ElementsAre("bytes: trace line 1, transcript line 1: write @0x41 00 01 02 03 04 05 "
                          "06 07 ... (258 bytes): byte 63 recorded 3e, transcript 3f"));
}

// Three transfers with pauses of 10 ms and 500 us before the second and third.
struct Paused {
  std::string name;
  uint64_t second_after_us;  // from the end of the first to the start of the second
  uint64_t third_after_us;
  std::vector<std::string> differences;
};

void PrintTo(const Paused& row, std::ostream* out) { *out << row.name; }

class PauseTest : public ::testing::TestWithParam<Paused> {};

TEST_P(PauseTest, IsComparedWithTheTranscriptsSleeps) {
  Transfers transcript = Numbered({Write({0x00, 0xff}), Read({0x79}), Write({0x44, 0xbb})}, 1);
  transcript[1].pause_before_us = 10000;
  transcript[2].pause_before_us = 500;
  Transfers recorded = Numbered(transcript, 101);
  recorded[0].start_us = 1000;
  recorded[0].end_us = 1290;
  recorded[1].start_us = recorded[0].end_us + GetParam().second_after_us;
  recorded[1].end_us = recorded[1].start_us + 200;
  recorded[2].start_us = recorded[1].end_us + GetParam().third_after_us;
  recorded[2].end_us = recorded[2].start_us + 290;
  EXPECT_THAT(Differences(recorded, transcript, {.pauses = true}),
              ElementsAreArray(GetParam().differences));
  EXPECT_THAT(Differences(recorded, transcript), IsEmpty()) << "pauses are compared on request";
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PauseTest,
    ::testing::Values(
        Paused{"AsAsked", 10000, 500, {}}, Paused{"WithTheWakeUpsOfABoard", 10062, 1499, {}},
        Paused{"Shorter",
               9000,
               500,
               {"pause: trace lines 101, 102, transcript lines 1, 2: 9000 us from the end of "
                "write @0x41 00 ff to read @0x41 1: 79, shorter than the transcript's 10000 us"}},
        Paused{"LongerThanTheSlack",
               10000,
               1501,
               {"pause: trace lines 102, 103, transcript lines 2, 3: 1501 us from the end of "
                "read @0x41 1: 79 to write @0x41 44 bb, longer than the transcript's 500 us"}}),
    testing_support::CaseName());

}  // namespace
}  // namespace vboard::trace
