// The kernel's I2C trace events as the trace file prints them: reading lines
// (in the events' own format and with the trace option "fields"), and
// printing them as the kernel does.
#include "trace_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace vboard::trace {
namespace {

using ::testing::HasSubstr;
using Kind = TraceEvent::Kind;

std::vector<uint8_t> Counting(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

std::string CountingText(std::size_t count, char separator) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(i & 0xffU));
    text += (i == 0 ? "" : std::string(1, separator)) + byte;
  }
  return text;
}

struct EventLine {
  std::string name;
  std::string line;
  TraceEvent expected;
};

// Failures name the case, not its bytes.
void PrintTo(const EventLine& row, std::ostream* out) { *out << row.name; }

class EventLineTest : public ::testing::TestWithParam<EventLine> {};

TEST_P(EventLineTest, ReadsEveryField) {
  const TraceLine parsed = ParseTraceLine(GetParam().line);
  ASSERT_EQ(parsed.kind, TraceLine::Kind::kEvent) << parsed.problem;
  const TraceEvent& got = parsed.event;
  const TraceEvent& expected = GetParam().expected;
  EXPECT_EQ(got.kind, expected.kind);
  EXPECT_EQ(got.task, expected.task);
  EXPECT_EQ(got.pid, expected.pid);
  EXPECT_EQ(got.cpu, expected.cpu);
  EXPECT_EQ(got.context_flags, expected.context_flags);
  EXPECT_EQ(got.time_us, expected.time_us);
  EXPECT_EQ(got.adapter, expected.adapter);
  EXPECT_EQ(got.message, expected.message);
  EXPECT_EQ(got.address, expected.address);
  EXPECT_EQ(got.flags, expected.flags);
  EXPECT_EQ(got.length, expected.length);
  EXPECT_EQ(got.bytes, expected.bytes);
  EXPECT_EQ(got.ret, expected.ret);
}

const TraceEvent kWrite{.kind = Kind::kWrite,
                        .task = "flasher",
                        .pid = 2417,
                        .cpu = 1,
                        .time_us = 1234567000,
                        .address = 0x41,
                        .length = 2,
                        .bytes = {0x00, 0xff}};

TraceEvent With(TraceEvent event, auto change) {
  change(event);
  return event;
}

INSTANTIATE_TEST_SUITE_P(
    KernelLines, EventLineTest,
    ::testing::Values(
        EventLine{"Write",
                  "         flasher-2417    [001] .....  1234.567000: i2c_write: i2c-1 #0 a=041 "
                  "f=0000 l=2 [00-ff]",
                  kWrite},
        EventLine{"Read",
                  "         flasher-2417    [001] .....  1234.567000: i2c_read: i2c-1 #0 a=041 "
                  "f=0001 l=13",
                  With(kWrite,
                       [](TraceEvent& e) {
                         e.kind = Kind::kRead;
                         e.flags = kReadMessage;
                         e.length = 13;
                         e.bytes.clear();
                       })},
        EventLine{"Reply",
                  "         flasher-2417    [001] .....  1234.567000: i2c_reply: i2c-1 #0 a=041 "
                  "f=0001 l=1 [79]",
                  With(kWrite,
                       [](TraceEvent& e) {
                         e.kind = Kind::kReply;
                         e.flags = kReadMessage;
                         e.length = 1;
                         e.bytes = {0x79};
                       })},
        EventLine{"ResultOfATransferNotAcknowledged",
                  "         flasher-2417    [001] .....  1234.567000: i2c_result: i2c-1 n=1 "
                  "ret=-121",
                  TraceEvent{.kind = Kind::kResult,
                             .task = "flasher",
                             .pid = 2417,
                             .cpu = 1,
                             .time_us = 1234567000,
                             .message = 1,
                             .ret = -121}},
        EventLine{"LongWriteShowsItsFirst64Bytes",
                  "         flasher-2417    [001] .....  1234.567000: i2c_write: i2c-1 #0 a=041 "
                  "f=0000 l=258 [" +
                      CountingText(64, '-') + "]",
                  With(kWrite,
                       [](TraceEvent& e) {
                         e.length = 258;
                         e.bytes = Counting(64);
                       })},
        EventLine{"TaskWithDashesOtherBusInInterruptContext",
                  "   i2c-tool-x-108143  [003] d.h1. 20335.357682: i2c_write: i2c-12 #1 a=015 "
                  "f=0000 l=1 [af]",
                  TraceEvent{.kind = Kind::kWrite,
                             .task = "i2c-tool-x",
                             .pid = 108143,
                             .cpu = 3,
                             .context_flags = "d.h1.",
                             .time_us = 20335357682,
                             .adapter = 12,
                             .message = 1,
                             .address = 0x15,
                             .length = 1,
                             .bytes = {0xaf}}},
        EventLine{"WithoutIrqInfo",
                  "         flasher-2417    [001]  1234.567000: i2c_write: i2c-1 #0 a=041 "
                  "f=0000 l=2 [00-ff]",
                  With(kWrite, [](TraceEvent& e) { e.context_flags.clear(); })},
        EventLine{"WithThreadGroup",
                  "         flasher-2417    (   2417) [001] .....  1234.567000: i2c_write: i2c-1 "
                  "#0 a=041 f=0000 l=2 [00-ff]",
                  kWrite},
        EventLine{"FieldsOptionWriteShowsEveryByte",
                  "         flasher-2417    [001] .....  1234.567000: i2c_write: adapter_nr=0x1 "
                  "(1) msg_nr=0x0 (0) addr=0x41 (65) flags=0x0 (0) len=0x102 (258) buf=" +
                      CountingText(258, ','),
                  With(kWrite,
                       [](TraceEvent& e) {
                         e.length = 258;
                         e.bytes = Counting(258);
                       })},
        EventLine{"FieldsOptionInOtherOrder",
                  "         flasher-2417    [001] .....  1234.567000: i2c_reply: buf=79 "
                  "len=0x1 (1) flags=0x1 (1) addr=0x41 (65) msg_nr=0x0 (0) adapter_nr=0x1 (1)",
                  With(kWrite,
                       [](TraceEvent& e) {
                         e.kind = Kind::kReply;
                         e.flags = kReadMessage;
                         e.length = 1;
                         e.bytes = {0x79};
                       })},
        EventLine{"FieldsOptionResultAsSixteenBits",
                  "         flasher-2417    [001] .....  1234.567000: i2c_result: adapter_nr=0x1 "
                  "(1) nr_msgs=0x1 (1) ret=0xfffa (65530)",
                  TraceEvent{.kind = Kind::kResult,
                             .task = "flasher",
                             .pid = 2417,
                             .cpu = 1,
                             .time_us = 1234567000,
                             .message = 1,
                             .ret = -6}}),
    testing_support::CaseName());

struct OtherLine {
  std::string name;
  std::string line;
  TraceLine::Kind kind;
};

void PrintTo(const OtherLine& row, std::ostream* out) { *out << row.name; }

class OtherLineTest : public ::testing::TestWithParam<OtherLine> {};

TEST_P(OtherLineTest, IsNoTransferEvent) {
  EXPECT_EQ(ParseTraceLine(GetParam().line).kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    KernelLines, OtherLineTest,
    ::testing::Values(
        OtherLine{"Header", "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION",
                  TraceLine::Kind::kOther},
        OtherLine{"Blank", "", TraceLine::Kind::kOther},
        OtherLine{
            "OtherEvent",
            "          <idle>-0       [000] d..2.  1234.567000: sched_switch: prev_comm=swapper/0",
            TraceLine::Kind::kOther},
        OtherLine{
            "SmbusEvent",
            "         sensors-300     [000] .....  1234.567000: smbus_read: i2c-1 a=048 f=0000 "
            "c=0 BYTE_DATA",
            TraceLine::Kind::kOther},
        OtherLine{"LostEvents", "CPU:2 [LOST 1534 EVENTS]", TraceLine::Kind::kLostEvents},
        OtherLine{"BytesNotMatchingTheLength",
                  "         flasher-2417    [001] .....  1234.567000: i2c_write: i2c-1 #0 a=041 "
                  "f=0000 l=3 [00-ff]",
                  TraceLine::Kind::kMalformed},
        OtherLine{"NoTimeStamp",
                  "         flasher-2417    [001] .....: i2c_write: i2c-1 #0 a=041 f=0000 l=2 "
                  "[00-ff]",
                  TraceLine::Kind::kMalformed}),
    testing_support::CaseName());

TEST(TraceLineFormat, PrintsAsTheKernelDoes) {
  EXPECT_EQ(FormatTraceLine(kWrite),
            "         flasher-2417    [001] .....  1234.567000: i2c_write: i2c-1 #0 a=041 f=0000 "
            "l=2 [00-ff]");
  TraceEvent read = kWrite;
  read.kind = Kind::kRead;
  read.flags = kReadMessage;
  read.length = 1;
  EXPECT_EQ(
      FormatTraceLine(read),
      "         flasher-2417    [001] .....  1234.567000: i2c_read: i2c-1 #0 a=041 f=0001 l=1");
  const TraceEvent result{.kind = Kind::kResult,
                          .task = "flasher",
                          .pid = 2417,
                          .cpu = 1,
                          .time_us = 20335357682,
                          .message = 1,
                          .ret = -6};
  EXPECT_EQ(FormatTraceLine(result),
            "         flasher-2417    [001] ..... 20335.357682: i2c_result: i2c-1 n=1 ret=-6");
}

TEST(TraceLineFormat, FieldsFormShowsEveryByte) {
  const TraceEvent result{.kind = Kind::kResult,
                          .task = "flasher",
                          .pid = 2417,
                          .cpu = 1,
                          .time_us = 1234567000,
                          .message = 1,
                          .ret = -6};
  EXPECT_EQ(FormatTraceLine(result, EventForm::kFields),
            "         flasher-2417    [001] .....  1234.567000: i2c_result: adapter_nr=0x1 (1) "
            "nr_msgs=0x1 (1) ret=0xfffa (65530)");
  TraceEvent write = kWrite;
  write.length = 258;
  write.bytes = Counting(258);
  const TraceLine parsed = ParseTraceLine(FormatTraceLine(write, EventForm::kFields));
  ASSERT_EQ(parsed.kind, TraceLine::Kind::kEvent);
  EXPECT_EQ(parsed.event.length, 258U);
  EXPECT_EQ(parsed.event.bytes, Counting(258));
}

TEST(TraceLineFormat, ShowsAtMost64BytesOfAMessage) {
  TraceEvent write = kWrite;
  write.length = 258;
  write.bytes = Counting(258);
  const std::string line = FormatTraceLine(write);
  EXPECT_THAT(line, HasSubstr("l=258 [" + CountingText(64, '-') + "]"));
  const TraceLine parsed = ParseTraceLine(line);
  ASSERT_EQ(parsed.kind, TraceLine::Kind::kEvent);
  EXPECT_EQ(parsed.event.bytes, Counting(64));
}

}  // namespace
}  // namespace vboard::trace
