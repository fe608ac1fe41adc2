// Transfers put together from the kernel's I2C trace events, and the
// recordings that are unfit to compare.
#include "recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace vboard::trace {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kContext = "         flasher-2417    [001] .....  1234.5670";

// A recording's lines: `events` after the context, at time stamps 1234.567000 on.
std::string TraceText(const std::vector<std::string>& events) {
  std::string text = TraceHeader(events.size(), 4);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string stamp = (i < 10 ? "0" : "") + std::to_string(i);
    text += kContext + stamp + ": " + events[i] + "\n";
  }
  return text;
}

TEST(ReadRecording, PutsEachTransferTogetherFromItsEvents) {
  // 12 header lines, then the events from line 13.
  const Recording recording = ReadRecording(
      TraceText({"i2c_write: i2c-1 #0 a=041 f=0000 l=2 [00-ff]", "i2c_result: i2c-1 n=1 ret=1",
                 "i2c_read: i2c-1 #0 a=041 f=0001 l=1", "i2c_result: i2c-1 n=1 ret=-121",
                 "i2c_write: i2c-2 #0 a=050 f=0000 l=1 [00]", "i2c_result: i2c-2 n=1 ret=1",
                 "i2c_read: i2c-1 #0 a=041 f=0001 l=1", "i2c_reply: i2c-1 #0 a=041 f=0001 l=1 [79]",
                 "i2c_result: i2c-1 n=1 ret=1"}),
      1);
  EXPECT_THAT(recording.problems, IsEmpty());
  EXPECT_EQ(recording.events, 7U);
  EXPECT_EQ(recording.other_buses, 2U);
  ASSERT_EQ(recording.transfers.size(), 3U);

  const BusTransfer& write = recording.transfers[0];
  EXPECT_EQ(Describe(write), "write @0x41 00 ff");
  EXPECT_EQ(write.line, 13);
  EXPECT_EQ(write.start_us, 1234567000U);
  EXPECT_EQ(write.end_us, 1234567001U);

  const BusTransfer& refused = recording.transfers[1];
  EXPECT_EQ(Describe(refused), "read @0x41 1 not acknowledged");
  EXPECT_EQ(refused.error, 121);
  EXPECT_TRUE(refused.all_bytes_shown);
  EXPECT_EQ(refused.line, 15);

  EXPECT_EQ(Describe(recording.transfers[2]), "read @0x41 1: 79");
  EXPECT_EQ(recording.transfers[2].line, 19);
}

struct BrokenRecording {
  std::string name;
  std::vector<std::string> events;
  std::string problem;
};

// Failures name the case, not its bytes.
void PrintTo(const BrokenRecording& row, std::ostream* out) { *out << row.name; }

class BrokenRecordingTest : public ::testing::TestWithParam<BrokenRecording> {};

TEST_P(BrokenRecordingTest, IsUnfitToCompare) {
  EXPECT_THAT(ReadRecording(TraceText(GetParam().events), 1).problems,
              ElementsAre(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(
    Events, BrokenRecordingTest,
    ::testing::Values(BrokenRecording{"ResultWithoutRequest",
                                      {"i2c_result: i2c-1 n=1 ret=1"},
                                      "trace line 13: a result without its request"},
                      BrokenRecording{"TransferWithoutResult",
                                      {"i2c_write: i2c-1 #0 a=041 f=0000 l=1 [00]",
                                       "i2c_write: i2c-1 #0 a=041 f=0000 l=1 [01]",
                                       "i2c_result: i2c-1 n=1 ret=1"},
                                      "trace line 13: a transfer without its i2c_result"},
                      BrokenRecording{
                          "ReadWithoutReply",
                          {"i2c_read: i2c-1 #0 a=041 f=0001 l=1", "i2c_result: i2c-1 n=1 ret=1"},
                          "trace line 13: a read that moved without its i2c_reply"},
                      BrokenRecording{"EndsInsideATransfer",
                                      {"i2c_read: i2c-1 #0 a=041 f=0001 l=1"},
                                      "trace line 13: the recording ends inside a transfer"}),
    testing_support::CaseName());

TEST(ReadRecording, LostEventsMakeItUnfit) {
  const std::string text = TraceText({"i2c_write: i2c-1 #0 a=041 f=0000 l=1 [00]"}) +
                           "CPU:1 [LOST 17 EVENTS]\n" + kContext +
                           "01: i2c_result: i2c-1 n=1 ret=1\n";
  EXPECT_THAT(
      ReadRecording(text, 1).problems,
      ElementsAre("trace line 14: the trace lost events; record again with a larger buffer"));
}

}  // namespace
}  // namespace vboard::trace
